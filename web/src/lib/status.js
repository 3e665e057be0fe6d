// Reading the dashboard answer: link states per VFS and per endpoint, the identity key.

// connectionsOf gives the dashboard's connections; a missing or malformed list counts as empty.
export function connectionsOf(dash) {
  return Array.isArray(dash?.connections) ? dash.connections.filter((c) => c && typeof c === 'object') : []
}

// stateOf: "none" without connections, "up" when all are up, "down" when none is, else "partial".
export function stateOf(conns) {
  if (!conns.length) return 'none'
  const up = conns.filter((c) => c.link_up).length
  if (up === conns.length) return 'up'
  if (up === 0) return 'down'
  return 'partial'
}

export function vfsHealth(dash, vfsId) {
  const conns = connectionsOf(dash).filter((c) => c.vfs_name === vfsId)
  return {
    conns,
    state: stateOf(conns),
    error: conns.find((c) => !c.link_up && c.error)?.error || '',
    backend: conns.find((c) => c.backend_failed) || null,
  }
}
export function endpointState(dash, dialAddr) {
  return stateOf(connectionsOf(dash).filter((c) => c.dial_addr === dialAddr))
}

export function identityKeyOf(config) {
  return config?.vornIdKey?.payload || ''
}
export function identityNameOf(config) {
  return config?.vornId?._id || ''
}
export function usesCertIdentity(config) {
  return !!config?.vornId?.cert
}

export const PHASE_WORDS = {
  load: 'configuration',
  build: 'backend',
  connect: 'connection',
  authenticate: 'credentials',
  open_root: 'root path',
  server: 'link',
}
