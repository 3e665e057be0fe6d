// What is wrong with a form's fields: the messages shown, the first wrong field in form order
// focused, and each message gone once its own field changes (and only then).
import { afterEach, describe, expect, test } from 'vitest'
import { nextTick, ref } from 'vue'
import { useFieldErrors } from '../../src/composables/useFieldErrors.js'

afterEach(() => {
  delete globalThis.document
})

function setup() {
  const focused = []
  globalThis.document = { getElementById: (id) => ({ focus: () => focused.push(id) }) }
  const form = ref({ id: '', name: '', dial: '' })
  const f = useFieldErrors(() => form.value, { id: 'ep-id', name: 'ep-name', dial: 'ep-dial' })
  return { form, focused, ...f }
}

describe('field errors', () => {
  test('shows the messages, drops empty ones and focuses the first wrong field in form order', async () => {
    const { fields, show, focused } = setup()
    await show({ dial: 'Enter the address.', name: 'Enter a name.', id: '' })
    expect(fields.value).toEqual({ dial: 'Enter the address.', name: 'Enter a name.' })
    expect(focused).toEqual(['ep-name'])
  })

  test('a message goes when its field changes, the others stay; back to the old value it does not come back', async () => {
    const { form, fields, show } = setup()
    await show({ name: 'Enter a name.', dial: 'Enter the address.' })
    form.value.name = 'A'
    await nextTick()
    expect(fields.value).toEqual({ dial: 'Enter the address.' })
    form.value.id = 'x'
    await nextTick()
    expect(fields.value).toEqual({ dial: 'Enter the address.' })
    form.value.dial = 'h:1'
    await nextTick()
    expect(fields.value).toEqual({})
  })

  test('a reason for a field the form does not list is kept and focuses nothing; clear drops all', async () => {
    const { fields, show, clear, focused } = setup()
    await show({ _id: 'already exists' })
    expect(fields.value).toEqual({ _id: 'already exists' })
    expect(focused).toEqual([])
    clear()
    expect(fields.value).toEqual({})
    await show(undefined)
    expect(fields.value).toEqual({})
  })
})
