// Paths of the node's record resources. Every identifier goes into its path segment through
// encodeURIComponent, so that one holding "/", "?", "#", "%" or a space names its own record
// instead of another route, a query or a fragment.
import { api } from './client'

// itemPath is the path of one record below a collection path.
export function itemPath(base, id) {
  return base + '/' + encodeURIComponent(String(id ?? ''))
}

// collection gives the calls of a record resource: the list, a new record, a partial change
// (PATCH), a whole replacement (PUT) and a removal. query, when given, is appended as it is.
export function collection(base) {
  return {
    list: () => api('GET', base),
    create: (body, query = '') => api('POST', base + query, body),
    update: (id, body) => api('PATCH', itemPath(base, id), body),
    replace: (id, body, query = '') => api('PUT', itemPath(base, id) + query, body),
    remove: (id) => api('DELETE', itemPath(base, id)),
  }
}
