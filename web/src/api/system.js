// What the node says about itself: the program's version and platform, and the dashboard answer
// (links, identity, storage and housekeeping state).
import { api } from './client'

export default {
  info: () => api('GET', '/system/info'),
  dashboard: () => api('GET', '/dashboard'),
}
