// Archive components and snapshot reasons of the backup screens.
export const COMPONENTS = [
  'settings',
  'environment',
  'remoteEndpoints',
  'certificates',
  'vfsConfigs',
  'scripts',
  'admins',
  'modules',
  'ui',
]

// The export starts with everything but the web interface overlay.
export const exportDefaults = () => COMPONENTS.filter((c) => c !== 'ui')

// restoreOffer: the components the archive holds (in our order) and the ones ticked at first:
// all of them but "environment".
export function restoreOffer(header) {
  const held = new Map((Array.isArray(header?.components) ? header.components : []).map((c) => [c.name, c.count]))
  const offered = COMPONENTS.filter((c) => held.has(c)).map((c) => ({ name: c, count: held.get(c) }))
  return { offered, ticked: offered.map((c) => c.name).filter((c) => c !== 'environment') }
}

const REASONS = {
  manual: 'taken by hand',
  scheduled: 'scheduled',
  preimport: 'before a restore',
  prerestore: 'before a snapshot restore',
  pretransfer: 'before an identity transfer',
  preaccept: 'before accepting an identity',
}
export function reasonLabel(r) {
  return REASONS[r] || REASONS.manual
}
