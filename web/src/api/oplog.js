// The operations log: one page of records matching a query (see lib/oplog.js oplogQuery).
import { api } from './client'

export default {
  query: (query) => api('GET', '/oplog?' + query),
}
