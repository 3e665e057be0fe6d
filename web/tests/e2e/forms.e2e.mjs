// Typed input in Chromium against `vornd serve`: a value the node refuses is named at its field,
// stays as typed and is not stored; a script that does not compile is refused with the place of
// its error; a storage that does not answer says why right after its save.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { api, browser, dialogShown, node, signedInHere, toast, token, useNode, withShots } from './harness.mjs'

const skip = useNode({ args: ['--vfs', '1'] })
let scratch

before(() => {
  if (skip) return
  scratch = mkdtempSync(join(tmpdir(), 'vorn-web-forms-'))
})
after(() => {
  if (scratch) rmSync(scratch, { recursive: true, force: true })
})

test('a setting the node refuses is named at its field, kept as typed and not stored', { skip }, () =>
  withShots(browser, 'forms-settings', async () => {
    const { ctx, page } = await signedInHere()
    const before = (await api(node.url, token, 'GET', '/config')).body
    await page.goto(node.url + '/configuration')
    const life = page.locator('#cf-life')
    const bind = page.locator('#cf-bind')
    await life.waitFor()
    await life.fill('15')
    await bind.fill('not a bind')
    await page.getByTestId('config-save').click()
    const lifeError = page.locator('#cf-life-error')
    await lifeError.waitFor()
    assert.equal(
      (await lifeError.textContent()).trim(),
      'a plain number is not a duration: give a unit, such as 30m, 1h or 12h',
    )
    assert.equal(
      (await page.locator('#cf-bind-error').textContent()).trim(),
      'listen tcp not a bind: missing port in address',
    )
    assert.equal(await life.getAttribute('aria-describedby'), 'cf-life-error')
    assert.equal(await life.inputValue(), '15', 'what was typed is kept')
    assert.equal(await bind.inputValue(), 'not a bind')
    const stored = (await api(node.url, token, 'GET', '/config')).body
    assert.equal(stored.jwtLifeSpan, before.jwtLifeSpan)
    assert.equal(stored.bindTo, before.bindTo)

    // Corrected, it saves and the field messages go.
    await life.fill('30m')
    await bind.fill(before.bindTo)
    await page.getByTestId('config-save').click()
    await toast(page, 'Configuration saved.')
    await lifeError.waitFor({ state: 'detached' })
    assert.equal((await api(node.url, token, 'GET', '/config')).body.jwtLifeSpan, '30m')
    await ctx.close()
  }),
)

test('a script that does not compile is refused with the place of its error', { skip }, () =>
  withShots(browser, 'forms-script', async () => {
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/scripts')
    await page.getByRole('button', { name: 'New script' }).click()
    await dialogShown(page)
    await page.locator('#sc-name').fill('broken')
    await page.getByTestId('script-editor').locator('.cm-content').click()
    // The editor closes brackets as they are typed, so the error is one it leaves alone.
    await page.keyboard.type('var = 1;')
    await page.getByRole('button', { name: 'Save' }).click()
    const why = page.getByTestId('script-code-error')
    await why.waitFor()
    assert.match(await why.textContent(), /^SyntaxError: .* \(line 1, column \d+\)$/)
    assert.ok(await page.locator('#sc-name').isVisible(), 'the editor stays open')
    assert.deepEqual((await api(node.url, token, 'GET', '/scripts')).body, [])
    await ctx.close()
  }),
)

test('the encryption pass phrase is typed twice and long enough; an unreachable storage says why', { skip }, () =>
  withShots(browser, 'forms-vfs', async () => {
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()

    // A folder that cannot be a root: its path is a file.
    const blocker = join(scratch, 'a-file')
    writeFileSync(blocker, 'x')
    await page.locator('#vfs-id').fill('blocked')
    await page.locator('#vfs-name').fill('Blocked')
    await page.locator('#vfs-path').fill(blocker)
    await page.getByRole('button', { name: 'Read only' }).click()
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: /^quiet-head/ }).click()
    await page.keyboard.press('Escape')

    await page.locator('#vfs-encrypt').check()
    await page.locator('#vfs-passphrase').fill('abc')
    await page.getByRole('button', { name: 'Save' }).click()
    const passError = page.locator('#vfs-passphrase-error')
    await passError.filter({ hasText: 'The passphrase must be at least 12 characters long.' }).waitFor()
    await page.locator('#vfs-passphrase').fill('a long enough pass phrase')
    await page.locator('#vfs-passphrase-confirm').fill('a long enough pass phrasE')
    await page.getByRole('button', { name: 'Save' }).click()
    await passError.filter({ hasText: 'The two passphrases do not match.' }).waitFor()
    assert.equal((await api(node.url, token, 'GET', '/vfsconfigs/blocked')).status, 404)
    await page.locator('#vfs-encrypt').uncheck()

    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Configuration saved.')
    const notice = page.getByTestId('vfs-probe-failed')
    await notice.waitFor()
    assert.match(await notice.textContent(), /Blocked was saved, but its storage does not answer/)
    const probe = (await api(node.url, token, 'POST', '/vfsconfigs/blocked/test')).body
    assert.equal(probe.ok, false)
    assert.ok(probe.reason, 'the node gives a reason')
    assert.match(await notice.textContent(), /Failed at the [a-z ]+ step: \S/)
    assert.equal((await api(node.url, token, 'GET', '/vfsconfigs/blocked')).status, 200, 'the save itself holds')
    await ctx.close()
  }),
)
