// The operations log query: time ranges, parameters and the pager text.
export const OPS = [
  'ReadDir',
  'Mkdir',
  'MkdirAll',
  'Rmdir',
  'RemoveAll',
  'TreeSize',
  'Open',
  'OpenFile',
  'Close',
  'Read',
  'ReadAt',
  'Write',
  'WriteAt',
  'Seek',
  'Remove',
  'Rename',
  'Stat',
  'Lstat',
  'Chmod',
  'Chtimes',
  'Symlink',
]
export const PAGE_SIZE = 100
const HOUR = 3600 * 1000
export const RANGES = { hour: HOUR, day: 24 * HOUR, week: 7 * 24 * HOUR, month: 30 * 24 * HOUR }

// oplogQuery builds the query text of GET /oplog from the filters.
export function oplogQuery(f, now = new Date()) {
  const p = new URLSearchParams()
  if (f.range === 'custom') {
    if (f.from) p.set('from', new Date(f.from).toISOString())
    if (f.to) p.set('to', new Date(f.to).toISOString())
  } else {
    p.set('from', new Date(now.getTime() - RANGES[f.range]).toISOString())
    p.set('to', now.toISOString())
  }
  if (f.op) p.set('op', f.op)
  if (String(f.user ?? '').trim()) p.set('user', f.user.trim())
  if (String(f.vfs ?? '').trim()) p.set('vfs', f.vfs.trim())
  if (f.errorsOnly) p.set('errorsOnly', 'true')
  p.set('page', String(f.page ?? 0))
  p.set('pageSize', String(PAGE_SIZE))
  return p.toString()
}

// pager: the "{start}-{end} of {total}" numbers and whether back and forward can be used.
export function pager(page, total) {
  const start = page * PAGE_SIZE + 1
  const end = Math.min((page + 1) * PAGE_SIZE, total)
  return { start, end, total, back: page > 0, forward: (page + 1) * PAGE_SIZE < total }
}
