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
