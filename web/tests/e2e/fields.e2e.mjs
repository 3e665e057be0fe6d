// A required field left empty, in Chromium against `vornd serve`: Save names what is wrong at the
// field itself, marks it (aria-invalid and the outline), focuses it, and the message goes as soon
// as the field is filled in; nothing is sent.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browser, node, signedInHere, useNode, withShots } from './harness.mjs'

const skip = useNode()

// Each form: where it opens, its button, what is filled in before Save (none for an empty save),
// the field that is then wrong and its message, and what to type to mend it.
const FORMS = [
  ['endpoints', '/endpoints', 'New endpoint', [], 'ep-id', 'Enter an identifier.', 'head-2'],
  [
    'endpoint dial address',
    '/endpoints',
    'New endpoint',
    [['#ep-id', 'head-2']],
    'ep-dial',
    'Enter the address to dial, as host:port.',
    '127.0.0.1:9',
  ],
  ['vfs', '/vfs', 'New configuration', [], 'vfs-id', 'Enter an identifier.', 'vfs-x'],
  ['vfs name', '/vfs', 'New configuration', [['#vfs-id', 'vfs-x']], 'vfs-name', 'Enter a name.', 'X'],
  [
    'vfs folder',
    '/vfs',
    'New configuration',
    [
      ['#vfs-id', 'vfs-x'],
      ['#vfs-name', 'X'],
    ],
    'vfs-path',
    'Fill in this field.',
    '/tmp',
  ],
  [
    'encrypted vfs',
    '/vfs',
    'New configuration',
    [
      ['#vfs-id', 'vfs-x'],
      ['#vfs-name', 'X'],
      ['#vfs-path', '/tmp'],
      ['#vfs-encrypt', true],
    ],
    'vfs-passphrase',
    'Enter a passphrase.',
    'a long enough passphrase',
  ],
  ['scripts', '/scripts', 'New script', [], 'sc-name', 'Enter a name.', 'on-upload'],
  ['handlers', '/event-handlers', 'New handler', [], 'eh-script', 'Choose a script.', null],
  ['administrators', '/administrators', 'New administrator', [], 'ad-user', 'Enter a username.', 'second'],
  [
    'administrator password',
    '/administrators',
    'New administrator',
    [['#ad-user', 'second']],
    'ad-password',
    'Enter a password.',
    'x',
  ],
]

test('an empty required field is named, marked and focused at Save, and mended as it is typed', { skip }, () =>
  withShots(browser, 'fields-empty', async () => {
    const sent = []
    for (const [name, path, button, fill, field, text, mend] of FORMS) {
      // A fresh sign-in each time: no form of the last row is left open or kept as a draft.
      const { ctx, page } = await signedInHere()
      page.on('request', (r) => {
        if (['POST', 'PUT', 'PATCH'].includes(r.method()) && r.url().includes('/api/v1/')) sent.push(r.url())
      })
      await page.goto(node.url + path)
      await page.getByRole('button', { name: button }).click()
      for (const [sel, v] of fill) {
        if (v === true) await page.locator(sel).check()
        else await page.locator(sel).fill(v)
      }
      await page.getByRole('button', { name: 'Save', exact: true }).click()
      const error = page.locator('#' + field + '-error')
      await error.waitFor()
      assert.equal((await error.textContent()).trim(), text, name)
      const input = page.locator('#' + field)
      assert.equal(await input.getAttribute('aria-invalid'), 'true', name + ': marked')
      assert.ok(await input.evaluate((el) => !!el.closest('.p-invalid')), name + ': outlined')
      await page.waitForFunction((id) => document.activeElement?.id === id, field)
      if (mend !== null) {
        await input.fill(mend)
        await error.waitFor({ state: 'detached' })
        assert.equal(await input.getAttribute('aria-invalid'), null, name + ': no longer marked')
      }
      await ctx.close()
    }
    assert.deepEqual(sent, [], 'nothing was sent')
  }),
)
