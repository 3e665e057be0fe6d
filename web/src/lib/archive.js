// Archive components and snapshot reasons of the backup screens. The components are the node's
// (GET /backup/components): their names, their order and which of them an export and a restore
// take at first; the app holds no list of its own, so a component the node adds is offered too.
import { reactive } from 'vue'
import { api } from '@/api/client'

// Every component as the node lists it, in its order: { name, exportable, exportedByDefault,
// importedByDefault }. Empty until loadComponents has answered.
const known = reactive([])
// COMPONENTS: the names an export may carry, in the node's order.
export const COMPONENTS = reactive([])

// setComponents takes the node's list (entries without a name are left out).
export function setComponents(list) {
  const entries = (Array.isArray(list) ? list : []).filter((c) => c && typeof c.name === 'string' && c.name)
  known.splice(0, known.length, ...entries)
  COMPONENTS.splice(0, COMPONENTS.length, ...entries.filter((c) => c.exportable).map((c) => c.name))
}

// loadComponents asks the node for its components once; a failed answer is asked for again next time.
let loading = null
export function loadComponents(fetchList = () => api('GET', '/backup/components')) {
  if (!loading)
    loading = Promise.resolve()
      .then(fetchList)
      .then((list) => {
        setComponents(list)
        return known
      })
      .catch((e) => {
        loading = null
        throw e
      })
  return loading
}

// componentOrder: every component's name, in the node's order.
export const componentOrder = () => known.map((c) => c.name)

// componentLabel: the component's name in the catalogue, or the node's name for it when the
// catalogue has none.
export const componentLabel = (t, te, name) => (te('components.' + name) ? t('components.' + name) : name)

// The export starts with what the node exports when no component is named.
export const exportDefaults = () => known.filter((c) => c.exportable && c.exportedByDefault).map((c) => c.name)

// restoreOffer: the components the archive holds (in the node's order) and the ones ticked at
// first: those the node restores when no component is named.
export function restoreOffer(header) {
  const held = new Map((Array.isArray(header?.components) ? header.components : []).map((c) => [c.name, c.count]))
  const offered = COMPONENTS.filter((c) => held.has(c)).map((c) => ({ name: c, count: held.get(c) }))
  const byDefault = new Set(known.filter((c) => c.importedByDefault).map((c) => c.name))
  return { offered, ticked: offered.map((c) => c.name).filter((c) => byDefault.has(c)) }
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
