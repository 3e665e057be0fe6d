// The node's settings: the whole record, and a change of some of its members.
import { api } from './client'

export default {
  get: () => api('GET', '/config'),
  update: (patch) => api('PATCH', '/config', patch),
}
