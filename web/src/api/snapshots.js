// The configuration snapshots of the node.
import { api } from './client'
import { collection, itemPath } from './resource'

const base = collection('/snapshots')

export default {
  list: base.list,
  create: base.create,
  remove: base.remove,
  restore: (id) => api('POST', itemPath('/snapshots', id) + '/restore', {}),
}
