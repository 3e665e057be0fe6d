// Paths of the node's record resources. Every identifier goes into its path segment through
// encodeURIComponent, so that one holding "/", "?", "#", "%" or a space names its own record
// instead of another route, a query or a fragment.
import { api, apiAnswer } from './client'

// itemPath is the path of one record below a collection path.
export function itemPath(base, id) {
  return base + '/' + encodeURIComponent(String(id ?? ''))
}

// How many records one list answer is asked for, and the most a screen loads in all: a list that
// holds more stops there, and the screen says so.
export const LIST_PAGE = 1000
export const LIST_CAP = 50000

// listAll loads a whole list, following the node's continuation header from one page to the next.
// It resolves to the rows; their `capped` member is true when the list stopped at the cap with
// records left unloaded. A page that names a next page but brings no row ends the list too, so a
// node that answers wrongly cannot keep the screen asking.
export async function listAll(base, { page = LIST_PAGE, cap = LIST_CAP } = {}) {
  const rows = []
  let next = ''
  let capped = false
  for (;;) {
    const query = '?limit=' + page + (next ? '&continuation=' + encodeURIComponent(next) : '')
    const { body, headers } = await apiAnswer('GET', base + query)
    const got = Array.isArray(body) ? body : []
    for (const r of got) rows.push(r)
    next = headers?.get?.('X-Continuation') || ''
    if (!next || got.length === 0) break
    if (rows.length >= cap) {
      capped = true
      break
    }
  }
  if (rows.length > cap) {
    rows.length = cap
    capped = true
  }
  rows.capped = capped
  return rows
}

// collection gives the calls of a record resource: the whole list, a new record, a partial change
// (PATCH), a whole replacement (PUT) and a removal. query, when given, is appended as it is.
export function collection(base) {
  return {
    list: () => listAll(base),
    create: (body, query = '') => api('POST', base + query, body),
    update: (id, body) => api('PATCH', itemPath(base, id), body),
    replace: (id, body, query = '') => api('PUT', itemPath(base, id) + query, body),
    remove: (id) => api('DELETE', itemPath(base, id)),
  }
}
