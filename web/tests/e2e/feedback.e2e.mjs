// What the screens say back, in Chromium against `vornd serve`: "Check now" on Updates while it runs
// and after it fails; the restore plan and a snapshot restore naming what they change and passing on
// the node's warnings; the VFS list and the notices on a phone-sized window; the permission chips
// of a new VFS staying inside their field; and the second factor's labelled code boxes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  api,
  browser,
  freshCode,
  loginToken,
  missing,
  node,
  signedInHere,
  signIn,
  toast,
  token,
  useNode,
  withShots,
} from './harness.mjs'

const skip = useNode({ args: ['--vfs', '1'], routes: ['/update/status', '/snapshots', '/vfsconfigs', '/certificates'] })

// addDisk stores a Disk VFS served to the seeded endpoint, over a folder it makes.
async function addDisk(id, name, folder) {
  mkdirSync(folder, { recursive: true })
  const res = await api(node.url, token, 'POST', '/vfsconfigs', {
    _id: id,
    name,
    type: 'Disk',
    target: folder,
    permissions: ['DirList', 'FileGet'],
    remoteEndpointIDs: ['quiet-head'],
    passPhrase: { status: 'Plain', payload: '' },
  })
  assert.equal(res.status, 201, JSON.stringify(res.body))
}

// overlaps tells whether two boxes share any area.
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height

test(
  '"Check now" is busy while the channel is read, and a failed check shows on the card at once and after a reload',
  { skip },
  (t) =>
    withShots(browser, 'feedback-updates', async () => {
      if (missing) return t.skip(missing)
      // A release channel on loopback that holds each request until the test lets it answer 404.
      let release
      let asked
      const askedOnce = new Promise((r) => (asked = r))
      const channel = createServer((req, res) => {
        asked()
        release = () => {
          res.writeHead(404)
          res.end()
        }
      })
      await new Promise((r) => channel.listen(0, '127.0.0.1', r))
      try {
        const base = `http://127.0.0.1:${channel.address().port}`
        const patched = await api(node.url, token, 'PATCH', '/config', {
          updatePolicy: { mode: 'notify', windowStart: '', windowEnd: '', baseUrl: base },
        })
        assert.equal(patched.status, 200, JSON.stringify(patched.body))
        const { ctx, page } = await signedInHere()
        await page.goto(node.url + '/updates')
        const card = page.getByTestId('channel-card')
        await card.getByText('The release channel has not been checked yet.').waitFor()
        const button = card.getByRole('button', { name: 'Check now' })
        await button.click()
        await askedOnce
        assert.equal(await button.isDisabled(), true, 'the button is busy while the check runs')
        assert.equal(await card.getAttribute('aria-busy'), 'true')
        release()
        await card.getByTestId('check-error').waitFor()
        assert.match(
          await card.getByTestId('check-error').textContent(),
          /The last check could not read the channel: .+/,
        )
        // The card shows the error first; the button is free once the node's record is read back.
        await card.getByRole('button', { name: 'Check now', disabled: false }).waitFor()
        assert.equal(await button.isDisabled(), false)
        // One line says what happened: never "not checked yet" beside "Last checked".
        for (const when of ['at once', 'after a reload']) {
          if (when === 'after a reload') {
            await page.reload()
            await card.getByTestId('check-error').waitFor()
          }
          await card.getByText(/^Last checked /).waitFor()
          assert.equal(await card.getByText('The release channel has not been checked yet.').count(), 0, when)
          assert.equal(await card.getByText('This node is running the current version.').count(), 0, when)
        }
        await ctx.close()
      } finally {
        channel.closeAllConnections()
        await new Promise((r) => channel.close(r))
        await api(node.url, token, 'PATCH', '/config', {
          updatePolicy: { mode: 'notify', windowStart: '', windowEnd: '', baseUrl: '' },
        })
      }
    }),
)

test('the restore plan and a snapshot restore name what they change, and the node warnings are shown', { skip }, (t) =>
  withShots(browser, 'feedback-restore', async () => {
    if (missing) return t.skip(missing)
    const folder = mkdtempSync(join(tmpdir(), 'vorn-web-feedback-'))
    const exported = await api(node.url, token, 'POST', '/backup/export', {
      passphrase: 'twelve chars',
      components: [],
      note: '',
    })
    assert.equal(exported.status, 200, JSON.stringify(exported.body))
    const file = join(folder, 'here.vornx')
    writeFileSync(file, Buffer.from(exported.body.contentBase64, 'base64'))
    const snap = await api(node.url, token, 'POST', '/snapshots', { note: 'before the extras' })
    assert.equal(snap.status, 201, JSON.stringify(snap.body))
    await addDisk('later-disk', 'Later disk', join(folder, 'later'))
    const cert = await api(node.url, token, 'POST', '/certificates/selfsigned', {
      _id: 'node.example.test',
      commonName: 'node.example.test',
      hosts: [],
      algo: 'P256',
      validForDays: 30,
      organization: '',
    })
    assert.ok(cert.status < 300, JSON.stringify(cert.body))

    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/backup')
    // The preview of this node's own export names what a replace would leave unchanged (the
    // records it holds as they are) and remove (those made since).
    await page.getByTestId('archive-input').setInputFiles(file)
    await page.locator('#rs-pass').fill('twelve chars')
    await page.getByRole('button', { name: 'Show me what would change' }).click()
    await page.getByText('What would change', { exact: true }).waitFor()
    const vfsNames = page.locator('[data-names="vfsConfigs"]')
    assert.equal((await vfsNames.locator('[data-kind="unchanged"]').textContent()).trim(), 'Unchanged: Disk 0')
    assert.equal(await vfsNames.locator('[data-kind="overwritten"]').count(), 0)
    assert.equal((await vfsNames.locator('[data-kind="removed"]').textContent()).trim(), 'Removed: Later disk')
    assert.equal(
      (await page.locator('[data-names="admins"] [data-kind="unchanged"]').textContent()).trim(),
      'Unchanged: admin',
    )

    // The snapshot restore keeps the one usable certificate, and says so.
    const row = page.getByRole('row').filter({ hasText: 'before the extras' })
    await row.getByRole('button', { name: 'Restore' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Restore' }).click()
    const kept = 'the certificate "node.example.test" was kept: at least one certificate must exist'
    await page.locator('.p-toast-message', { hasText: 'Snapshot restored' }).filter({ hasText: kept }).waitFor()
    const report = page.getByTestId('snapshot-report')
    await report.getByText('What changed', { exact: true }).waitFor()
    await report.getByText('Worth knowing').waitFor()
    await report.getByText(kept).waitFor()
    assert.equal(
      (await report.locator('[data-names="vfsConfigs"] [data-kind="removed"]').textContent()).trim(),
      'Removed: Later disk',
    )
    await report.getByText(/^A snapshot of the previous configuration was taken first: restore snap-/).waitFor()
    assert.equal((await api(node.url, token, 'GET', '/vfsconfigs/later-disk')).status, 404)
    await ctx.close()
  }),
)

test(
  'on a phone the VFS list does not scroll sideways, and no notice covers the search box or the account button',
  { skip },
  (t) =>
    withShots(browser, 'feedback-phone', async () => {
      if (missing) return t.skip(missing)
      // A target path with no place to break it.
      await addDisk('long-path', 'A disk with a long path', join(tmpdir(), 'vornfeedback' + 'x'.repeat(90)))
      const { ctx, page } = await signedInHere()
      for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: 844 })
        await page.goto(node.url + '/vfs')
        await page.locator('[data-key="long-path"]').first().waitFor()
        const [scroll, client] = await page.evaluate(() => [
          document.documentElement.scrollWidth,
          document.documentElement.clientWidth,
        ])
        assert.ok(scroll <= client, `${width} px: the page is ${scroll} px wide in a ${client} px window`)

        // A success notice opens below the top bar.
        await page.goto(node.url + '/backup')
        await page.getByRole('button', { name: 'Take a snapshot' }).click()
        await toast(page, 'Snapshot written')
        const notice = await page.locator('.p-toast-message').first().boundingBox()
        for (const name of ['search', 'account-button']) {
          const target = name === 'search' ? page.locator('.search-btn') : page.getByTestId(name)
          assert.ok(!overlaps(notice, await target.boundingBox()), `${width} px: the notice covers the ${name}`)
        }
      }
      await ctx.close()
    }),
)

test(
  'the permission chips of a new VFS stay inside their field after a preset, an endpoint and a resize',
  { skip },
  (t) =>
    withShots(browser, 'feedback-chips', async () => {
      if (missing) return t.skip(missing)
      const { ctx, page } = await signedInHere()
      const perms = page.getByTestId('vfs-permissions')
      // inside: every chip shown ends before the field's value area does (the arrow is not room).
      async function inside(when) {
        await page.waitForTimeout(300)
        const area = await perms.locator('.p-multiselect-label-container').boundingBox()
        const chips = await perms.locator('[data-chip], [data-testid="chips-more"]').all()
        assert.ok(chips.length > 0, when)
        for (const chip of chips) {
          const b = await chip.boundingBox()
          assert.ok(
            b.x + b.width <= area.x + area.width + 0.5,
            `${when}: ${await chip.textContent()} runs past the field`,
          )
        }
        const more = perms.getByTestId('chips-more')
        const shown = await perms.locator('[data-chip]').count()
        const hidden = (await more.count()) ? Number((await more.textContent()).replace('+', '')) : 0
        return shown + hidden
      }
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 844 })
        await page.goto(node.url + '/vfs')
        await page.getByRole('button', { name: 'New configuration' }).click()
        await page.getByRole('button', { name: 'Full access' }).click()
        assert.equal(await inside(`${width} px, after the preset`), 12)
        // The first endpoint chip brings the chips' own look, which widens every chip.
        await page.getByTestId('vfs-endpoints').click()
        await page.getByRole('option', { name: /^quiet-head/ }).click()
        await page.keyboard.press('Escape')
        assert.equal(await inside(`${width} px, after an endpoint`), 12)
        await page.getByRole('button', { name: 'Read and write' }).click()
        assert.equal(await inside(`${width} px, after another preset`), 9)
        await page.setViewportSize({ width: width === 390 ? 700 : 900, height: 844 })
        assert.equal(await inside(`${width} px, after a resize`), 9)
      }
      await ctx.close()
    }),
)

test('the second factor code boxes at sign-in are labelled one digit each', { skip }, (t) =>
  withShots(browser, 'feedback-code', async () => {
    if (missing) return t.skip(missing)
    const user = 'second'
    const pass = 'another long password'
    const made = await api(node.url, token, 'POST', '/admins', {
      _id: user,
      password: { version: 'Plain', payload: pass },
      status: 'Enabled',
      allowList: [],
      email: '',
      picture: { kind: 'BuiltIn', idIfBuiltIn: 1 },
      authenticatorType: 'NoAuthenticator',
    })
    assert.equal(made.status, 201, JSON.stringify(made.body))
    const own = await loginToken(node.url, user, pass)
    const { secret } = (await api(node.url, own, 'GET', '/profile/2fa/generate')).body
    const used = new Set()
    const on = await api(node.url, own, 'POST', '/profile/2fa/enable', { secret, code: await freshCode(secret, used) })
    assert.equal(on.status, 200, JSON.stringify(on.body))

    const ctx = await browser.newContext()
    const page = await ctx.newPage()
    await signIn(page, node.url, user, pass)
    const group = page.getByRole('group', { name: 'Verification code' })
    await group.waitFor()
    const code = await freshCode(secret, used)
    for (let i = 1; i <= 6; i++) {
      const box = group.getByRole('textbox', { name: `Digit ${i} of 6`, exact: true })
      assert.equal(await box.count(), 1, `digit ${i}`)
      // The labelled boxes are the ones that take the code, a digit each.
      await box.focus()
      await page.keyboard.press(code[i - 1])
      if (i < 6) await page.waitForFunction(([el, ch]) => el.value === ch, [await box.elementHandle(), code[i - 1]])
    }
    await page.waitForURL(node.url + '/')
    await ctx.close()
  }),
)
