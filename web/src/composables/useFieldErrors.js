// What is wrong with each field of a form, shown at the field: a form's own check before saving
// and the node's reasons after a refused save both land here. Showing them focuses the first
// field in form order that has one; a message goes as soon as its field's value changes from what
// it was when the message was shown.
//
//   values()  the form's values, keyed as the messages are
//   ids       the element id of each field, in form order (or a function giving them)
import { nextTick, ref, watch } from 'vue'

const same = (v) => JSON.stringify(v ?? null)

export function useFieldErrors(values, ids = {}) {
  const fields = ref({})
  let shownAt = {}

  const order = () => (typeof ids === 'function' ? ids() : ids)

  // show replaces the messages (keyed by field; empty ones are dropped) and focuses the first.
  async function show(messages) {
    const kept = Object.fromEntries(Object.entries(messages || {}).filter(([, m]) => typeof m === 'string' && m !== ''))
    fields.value = kept
    const now = values()
    shownAt = Object.fromEntries(Object.keys(kept).map((k) => [k, same(now[k])]))
    const map = order()
    const first = Object.keys(map).find((k) => kept[k]) ?? Object.keys(kept).find((k) => map[k])
    if (!first) return
    await nextTick()
    if (typeof document !== 'undefined') document.getElementById(map[first])?.focus()
  }

  function clear() {
    fields.value = {}
    shownAt = {}
  }

  watch(
    values,
    (now) => {
      const left = Object.entries(fields.value).filter(([k]) => same(now?.[k]) === shownAt[k])
      if (left.length !== Object.keys(fields.value).length) fields.value = Object.fromEntries(left)
    },
    { deep: true },
  )

  return { fields, show, clear }
}
