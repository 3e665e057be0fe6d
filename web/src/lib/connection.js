// Whether the node answers. A call that gets no answer at all marks the connection lost; from then
// on the node is asked again in the background until it answers (any answer, even a refusal, is
// one), and the next answer of any call marks it back. A screen that could not be loaded while
// the node was away is loaded again once it is back, and so is the data of the screen shown (see
// whenBack): what it showed while the node was away is as it was last loaded.
import { reactive } from 'vue'

export const connection = reactive({ lost: false })

const RETRY_MS = 2000
let timer = null
let pending = null
// What to call once the node answers again, and how to ask it; the application sets them.
let onBack = null
let probe = () => globalThis.fetch('/', { method: 'HEAD', cache: 'no-store' })

export function setProbe(fn) {
  probe = fn
}
export function setOnBack(fn) {
  onBack = fn
}

// What the screens shown ask to be called once the node is back, to load their data again.
const reloads = new Set()

// whenBack registers fn to be called each time the node answers again after it was lost; the
// result removes it.
export function whenBack(fn) {
  reloads.add(fn)
  return () => reloads.delete(fn)
}

// markLost: a call got no answer. The background retry starts when it is not running yet.
export function markLost() {
  connection.lost = true
  if (timer === null) timer = setTimeout(retry, RETRY_MS)
}

// markAnswered: the node answered a call.
export function markAnswered() {
  if (!connection.lost) return
  connection.lost = false
  if (timer !== null) clearTimeout(timer)
  timer = null
  const again = pending
  pending = null
  if (onBack) onBack(again)
  // A screen that failed to load is opened anew (the page with it), so the one shown now need not
  // load its data again.
  if (again) return
  for (const fn of [...reloads]) {
    try {
      const r = fn()
      if (r && typeof r.catch === 'function') r.catch(() => {})
    } catch {
      // A screen's reload that fails shows its own error; the others still run.
    }
  }
}

// failedRoute keeps the route that could not be loaded, to be loaded again once the node is back.
export function failedRoute(path) {
  pending = path
  markLost()
}

async function retry() {
  timer = null
  try {
    await probe()
  } catch {
    if (connection.lost) timer = setTimeout(retry, RETRY_MS)
    return
  }
  markAnswered()
}
