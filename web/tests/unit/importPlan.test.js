// The import plan drawn from a node's report: its rows are the node's components, so one the app
// has no text for is shown under the node's name, with its counts and the names behind them.
import { beforeEach, expect, test } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createI18n } from 'vue-i18n'
import ImportPlan from '../../src/components/ImportPlan.vue'
import { componentOrder, exportDefaults, loadComponents, restoreOffer, setComponents } from '../../src/lib/archive.js'
import en from '../../src/i18n/en.js'

async function render(report) {
  const app = createSSRApp({ render: () => h(ImportPlan, { report }) })
  app.use(createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false, fallbackWarn: false }))
  return renderToString(app)
}

// The cells of a row: the label and its five counts.
function row(html, name) {
  const m = html.match(new RegExp('<tr data-component="' + name + '">(.*?)</tr>'))
  return m ? [...m[1].matchAll(/<td[^>]*>(.*?)<\/td>/g)].map((c) => c[1]) : null
}

const NODE = [
  { name: 'identity', exportable: false, exportedByDefault: false, importedByDefault: true },
  { name: 'settings', exportable: true, exportedByDefault: true, importedByDefault: true },
  { name: 'scripts', exportable: true, exportedByDefault: true, importedByDefault: true },
  { name: 'scratchNotes', exportable: true, exportedByDefault: true, importedByDefault: true },
]

beforeEach(() => setComponents([]))

test('a component the app has never heard of is planned like the others', async () => {
  const html = await render({
    components: [
      { name: 'settings', selected: true, overwritten: 1 },
      { name: 'scripts', selected: false },
      { name: 'scratchNotes', selected: true, added: 2, removed: 1, addedNames: ['n2', 'n3'], removedNames: ['n9'] },
    ],
    applied: false,
  })
  expect(row(html, 'settings')).toEqual(['Settings', '0', '1', '0', '0', '0'])
  expect(row(html, 'scripts')).toBeNull()
  expect(row(html, 'scratchNotes')).toEqual(['scratchNotes', '2', '0', '1', '0', '0'])
  expect(html).toMatch(/data-names="scratchNotes".*Added: n2, n3.*Removed: n9/s)
  expect(html.indexOf('data-component="settings"')).toBeLessThan(html.indexOf('data-component="scratchNotes"'))
})

test("a report by component follows the node's order, names it does not list last", async () => {
  setComponents(NODE)
  const html = await render({ components: { other: { added: 1 }, scratchNotes: { added: 3 }, settings: {} } })
  const order = [...html.matchAll(/data-component="([^"]+)"/g)].map((m) => m[1])
  expect(order).toEqual(['settings', 'scratchNotes', 'other'])
  expect(row(html, 'scratchNotes')[1]).toBe('3')
})

test("the backup screens take the node's list: its order, its defaults, asked for once", async () => {
  let asked = 0
  const list = await loadComponents(async () => {
    asked++
    return [...NODE, { name: '' }, null]
  })
  await loadComponents(async () => asked++)
  expect(asked).toBe(1)
  expect(list.map((c) => c.name)).toEqual(['identity', 'settings', 'scripts', 'scratchNotes'])
  expect(componentOrder()).toEqual(['identity', 'settings', 'scripts', 'scratchNotes'])
  expect(exportDefaults()).toEqual(['settings', 'scripts', 'scratchNotes'])
  const offer = restoreOffer({
    components: [
      { name: 'scratchNotes', count: 4 },
      { name: 'identity', count: 1 },
    ],
  })
  expect(offer).toEqual({ offered: [{ name: 'scratchNotes', count: 4 }], ticked: ['scratchNotes'] })
})
