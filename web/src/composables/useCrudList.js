// The steps the record list screens share: loading the list (with its loaded flag and search
// text), opening the editor on a record or a new one, saving it and removing a record after the
// administrator confirms, each with its toast.
//
// Options:
//   fetch()               the rows; a failure empties the list and shows the error; rows whose
//                         `capped` is true (see api/resource.js listAll) set `capped`
//   toForm(row)           the editor's form for a record, or for a new one when row is null
//   check(form, editing)  what stops the save: a message for the whole form, or the message of
//                         each wrong field keyed as in the form; nothing when it may be saved
//   fieldIds              the element id of each form field, in form order: the first wrong one
//                         is focused
//   persist(form, editing) stores the form (editing is the record, null for a new one)
//   confirmRemove(row)    the confirmation's { header, message }, or null to remove nothing
//   erase(row)            removes the record
//   saved, deleted        message keys of the success toasts
//   draftKey              names the editor's form for the unsaved-changes guard
//   secrets               form fields never kept through a new sign-in (passwords, keys)
//
// An open editor whose form differs from the record it was opened on counts as unsaved: leaving
// the screen asks first, and when the session ends the editor (which record, and the form without
// its secrets) comes back after the next sign-in, once the list has loaded. A save the node
// refuses leaves its message in `message` and the reason of each refused field in `fields` (keyed
// as in the request body).
import { computed, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { useNotify } from '@/lib/toast'
import { useAsk } from '@/lib/confirm'
import { fieldErrors } from '@/lib/forms'
import { leaveOut } from '@/lib/unsaved'
import { useUnsavedChanges } from './useUnsavedChanges'
import { useFieldErrors } from './useFieldErrors'
import { useReloadWhenBack } from './useReloadWhenBack'

export function useCrudList({
  fetch,
  toForm,
  check,
  persist,
  confirmRemove,
  erase,
  saved,
  deleted,
  draftKey = 'editor',
  secrets = [],
  fieldIds = {},
}) {
  const { t } = useI18n()
  const notify = useNotify()
  const ask = useAsk()
  const list = ref([])
  const loaded = ref(false)
  const capped = ref(false)
  const query = ref('')
  const open = ref(false)
  const editing = ref(null)
  const form = ref(toForm(null))
  const message = ref('')
  const { fields, show, clear } = useFieldErrors(() => form.value, fieldIds)
  const pristine = ref('')
  const dirty = computed(() => open.value && JSON.stringify(form.value) !== pristine.value)
  const { restoreDraft } = useUnsavedChanges(draftKey, {
    dirty,
    keep: () => {
      const { copy, dropped } = leaveOut(form.value, secrets)
      return { data: { editingId: editing.value?._id ?? null, form: copy }, dropped }
    },
    restore: ({ editingId, form: kept }) => {
      const row = editingId === null ? null : list.value.find((r) => r._id === editingId)
      if (row === undefined) return false
      edit(row)
      form.value = { ...form.value, ...kept }
    },
  })
  let first = true
  // Rows shown while the node was away are as last loaded: they come again once it is back.
  useReloadWhenBack(() => load())

  async function load() {
    try {
      const l = await fetch()
      list.value = Array.isArray(l) ? l : []
      capped.value = !!l?.capped
    } catch (e) {
      list.value = []
      capped.value = false
      notify.error(e)
    } finally {
      loaded.value = true
    }
    if (first) {
      first = false
      restoreDraft()
    }
  }

  function edit(row) {
    editing.value = row
    form.value = toForm(row)
    pristine.value = JSON.stringify(form.value)
    message.value = ''
    clear()
    open.value = true
  }

  async function save() {
    message.value = ''
    clear()
    const problem = check ? check(form.value, editing.value) : ''
    if (typeof problem === 'string' && problem) return (message.value = problem)
    if (problem && Object.values(problem).some(Boolean)) return show(problem)
    try {
      await persist(form.value, editing.value)
      open.value = false
      notify.success(t(saved))
      await load()
    } catch (e) {
      message.value = e?.message || t('errors.generic')
      show(fieldErrors(e))
    }
  }

  async function remove(row) {
    const question = await confirmRemove(row)
    if (!question || !(await ask(question))) return
    try {
      await erase(row)
      notify.success(t(deleted))
      await load()
    } catch (e) {
      notify.error(e)
    }
  }

  // What a ListScreen shows of the list and does on its buttons, to bind as a whole (v-bind).
  const screen = computed(() => ({
    loading: !loaded.value,
    capped: capped.value,
    query: query.value,
    'onUpdate:query': (v) => (query.value = v),
    onNew: () => edit(null),
    onEdit: edit,
    onRemove: remove,
  }))

  return { list, loaded, capped, query, open, editing, form, message, fields, screen, load, edit, save, remove }
}

// settledList is the rows of a Promise.allSettled outcome: its value when it is a list, else none.
export function settledList(outcome) {
  return outcome.status === 'fulfilled' && Array.isArray(outcome.value) ? outcome.value : []
}
