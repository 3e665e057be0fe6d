// The VFS definitions. A Disk definition whose folder does not exist yet is refused (nothing is
// stored) unless createFolder is true.
import { collection } from './resource'

const base = collection('/vfsconfigs')
const folderQuery = (createFolder) => (createFolder === false ? '?createFolder=false' : '')

export default {
  list: base.list,
  remove: base.remove,
  create: (body, { createFolder } = {}) => base.create(body, folderQuery(createFolder)),
  replace: (id, body, { createFolder } = {}) => base.replace(id, body, folderQuery(createFolder)),
}
