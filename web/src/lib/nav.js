// The navigation groups of the frame, which entry is current, and the command palette's filter.
import { routes } from '@/router/routes'

// joinPath: the browser path of a child route below its parent's path.
const joinPath = (parent, child) =>
  child.startsWith('/') ? child : (parent.replace(/\/$/, '') + '/' + child).replace(/\/$/, '') || '/'

// navGroups builds the side navigation from a route table: every route whose meta names a menu
// group (meta.nav) is an entry of that group, keyed by the route's name; groups and entries come in
// the table's order.
export function navGroups(table) {
  const groups = []
  const walk = (list, base) => {
    for (const r of list) {
      const path = joinPath(base, r.path)
      const nav = r.meta?.nav
      if (nav) {
        let g = groups.find((x) => x.key === nav.group)
        if (!g) groups.push((g = { key: nav.group, items: [] }))
        g.items.push({ key: r.name, path, icon: nav.icon })
      }
      if (r.children) walk(r.children, path)
    }
  }
  walk(table, '')
  return groups
}

export const NAV_GROUPS = navGroups(routes)

// isCurrent: the path equals the entry's path or lies below it; "/" is current only for itself.
export function isCurrent(path, entryPath) {
  if (entryPath === '/') return path === '/'
  return path === entryPath || path.startsWith(entryPath + '/')
}

export const PALETTE_LIMIT = 12

// filterPalette keeps the entries whose label or hint holds the query (any case), at most 12.
export function filterPalette(entries, query) {
  const q = String(query ?? '')
    .trim()
    .toLowerCase()
  const hits = q
    ? entries.filter((e) => e.label.toLowerCase().includes(q) || e.hint.toLowerCase().includes(q))
    : entries
  return hits.slice(0, PALETTE_LIMIT)
}

// initials: the first two characters of the user name in capitals, "?" without one.
export function initials(name) {
  const s = String(name ?? '').trim()
  return s ? s.slice(0, 2).toUpperCase() : '?'
}
