// The navigation groups of the frame, which entry is current, and the command palette's filter.
export const NAV_GROUPS = [
  { key: 'overview', items: [{ key: 'dashboard', path: '/', icon: 'dashboard' }] },
  {
    key: 'storage',
    items: [
      { key: 'vfs', path: '/vfs', icon: 'folder' },
      { key: 'endpoints', path: '/endpoints', icon: 'globe' },
    ],
  },
  {
    key: 'automation',
    items: [
      { key: 'scripts', path: '/scripts', icon: 'code' },
      { key: 'eventHandlers', path: '/event-handlers', icon: 'bolt' },
    ],
  },
  {
    key: 'system',
    items: [
      { key: 'configuration', path: '/configuration', icon: 'sliders' },
      { key: 'certificates', path: '/certificates', icon: 'shield' },
      { key: 'oplog', path: '/operation-log', icon: 'list' },
      { key: 'backup', path: '/backup', icon: 'download' },
      { key: 'updates', path: '/updates', icon: 'refresh' },
    ],
  },
  { key: 'access', items: [{ key: 'admins', path: '/administrators', icon: 'users' }] },
]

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
