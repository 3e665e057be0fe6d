// Lists typed as text: entries separated by line breaks or commas.

// splitList cuts at line breaks and commas, trims each piece and drops empty ones.
export function splitList(text) {
  return String(text ?? '')
    .split(/[\r\n,]+/)
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

// allowListToText shows allow-list records one per line.
export function allowListToText(list) {
  return (Array.isArray(list) ? list : [])
    .map((e) => (typeof e === 'string' ? e : (e?.ipOrNetwork ?? '')))
    .filter(Boolean)
    .join('\n')
}

// allowListFromText turns the edited text back into records, giving an entry the notes it had
// when the form was loaded (matched by its text).
export function allowListFromText(text, loaded) {
  const notes = new Map()
  for (const e of Array.isArray(loaded) ? loaded : []) {
    if (e && typeof e === 'object' && e.notes) notes.set(e.ipOrNetwork, e.notes)
  }
  return splitList(text).map((ip) => (notes.has(ip) ? { ipOrNetwork: ip, notes: notes.get(ip) } : { ipOrNetwork: ip }))
}

// filterRows keeps the rows where any of the fields holds the query as a case-insensitive substring.
export function filterRows(rows, query, fields) {
  const q = String(query ?? '')
    .trim()
    .toLowerCase()
  if (!q) return rows
  return rows.filter((r) =>
    fields.some((f) =>
      String(r?.[f] ?? '')
        .toLowerCase()
        .includes(q),
    ),
  )
}

// The page sizes a list offers, the first being where a list starts.
export const PAGE_SIZES = [50, 100, 250, 1000]

// sortValue is what a column sorts a row by: the column's own `sort` of the row when it has one,
// else the row's value under the column's field.
export function sortValue(column, row) {
  return typeof column?.sort === 'function' ? column.sort(row) : row?.[column?.field]
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

// compareValues orders numbers by value, booleans false first, and everything else as text in
// natural order (case aside, "disk-2" before "disk-10"); missing values go last either way.
export function compareValues(a, b) {
  const missing = (v) => v === undefined || v === null || v === ''
  if (missing(a) || missing(b)) return missing(a) === missing(b) ? 0 : missing(a) ? 1 : -1
  if (typeof a === 'number' && typeof b === 'number') return a - b
  if (typeof a === 'boolean' && typeof b === 'boolean') return Number(a) - Number(b)
  return collator.compare(String(a), String(b))
}

// sortRows gives the rows sorted by the column, ascending or descending ("desc"); rows that
// compare equal keep their order. Without a column the rows stay as they are.
export function sortRows(rows, column, direction = 'asc') {
  if (!column) return rows
  const sign = direction === 'desc' ? -1 : 1
  return rows
    .map((row, i) => ({ row, i, v: sortValue(column, row) }))
    .sort((x, y) => {
      const missing = (v) => v === undefined || v === null || v === ''
      // Missing values stay last in both directions.
      if (missing(x.v) !== missing(y.v)) return missing(x.v) ? 1 : -1
      return sign * compareValues(x.v, y.v) || x.i - y.i
    })
    .map((x) => x.row)
}

// pageCount is how many pages of the size the rows fill (at least one); pageOf is the rows of one
// page (numbered from 0, held within the pages there are).
export function pageCount(total, size) {
  return Math.max(1, Math.ceil(total / size))
}
export function pageOf(rows, page, size) {
  const p = Math.min(Math.max(0, page), pageCount(rows.length, size) - 1)
  return rows.slice(p * size, p * size + size)
}
