// The VFS definitions. A Disk definition whose folder does not exist yet is refused (nothing is
// stored) unless createFolder is true.
import { api } from './client'
import { collection, itemPath } from './resource'

const base = collection('/vfsconfigs')
const folderQuery = (createFolder) => (createFolder === false ? '?createFolder=false' : '')

export default {
  list: base.list,
  remove: base.remove,
  create: (body, { createFolder } = {}) => base.create(body, folderQuery(createFolder)),
  replace: (id, body, { createFolder } = {}) => base.replace(id, body, folderQuery(createFolder)),
  // test probes a stored definition; the answer is the probe view.
  test: (id) => api('POST', itemPath('/vfsconfigs', id) + '/test'),
}
