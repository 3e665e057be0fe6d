// The dashboard over 100 VFS definitions in Chromium, and how long until its first painted table
// against the same page load of a static copy of index.html that calls no API, on the same node in
// the same run. The figures are printed, never asserted. Beside it, the configuration folder's tile,
// and the low-space warning of a node whose folder sits on a small disk of its own.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import {
  api,
  browser,
  firstAdmin,
  loginToken,
  missing,
  node,
  PASS,
  scaled,
  signedIn,
  signedInHere,
  startServer,
  useNode,
  USER,
  withShots,
} from './harness.mjs'

const ROWS = 100
const ROUNDS = 5
const skip = useNode({ args: ['--vfs', String(ROWS)], routes: ['/dashboard', '/vfsconfigs'] })

// Records, in the page, the time from navigation start to the first frame painted once the
// connections table is there and the definitions tile counts all `rows` definitions (a node
// without an identity has no links, so the table holds its empty line).
const watchTable = (rows) => {
  const ready = () =>
    document.querySelector('[data-testid="live-connections"] table') &&
    document.querySelector('[data-testid="tile-vfs"]')?.textContent.trim() === String(rows)
  new MutationObserver((_, obs) => {
    if (ready()) {
      obs.disconnect()
      requestAnimationFrame(() => (window.__tablePainted = performance.now()))
    }
  }).observe(document, { childList: true, subtree: true, characterData: true })
}

// measure loads the page anew in the signed-in tab (the session lives in its session storage).
async function measure(page, url) {
  await page.goto(url)
  await page.waitForFunction(() => window.__tablePainted !== undefined, null, { timeout: scaled(60000) })
  return page.evaluate(() => window.__tablePainted)
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

test('dashboard over 100 VFS definitions against a static copy of its page', { skip }, (t) =>
  withShots(browser, 'dashboard', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page
      .getByTestId('tile-vfs')
      .getByText(String(ROWS))
      .waitFor({ timeout: scaled(60000) })
    await page.locator('[data-testid="live-connections"] table').waitFor()

    const html = await (await fetch(node.url + '/')).text()
    const main = html.match(/src="(\/assets\/[^"]+\.js)"/)[1]
    const css = html.match(/href="(\/assets\/[^"]+\.css)"/)[1]
    const mainBytes = Buffer.from(await (await fetch(node.url + main)).arrayBuffer())

    await page.addInitScript(watchTable, ROWS)
    const app = []
    for (let i = 0; i < ROUNDS; i++) app.push(await measure(page, node.url + '/'))

    // The static copy: the same page and style sheet with the table written out, served by the same
    // node from its override folder, which replaces the built-in tree for as long as it exists.
    const ui = join(node.config, 'ui')
    mkdirSync(join(ui, 'assets'), { recursive: true })
    writeFileSync(join(ui, css.slice(1)), Buffer.from(await (await fetch(node.url + css)).arrayBuffer()))
    const page0 =
      '<div class="tiles"><div class="tile"><div class="value" data-testid="tile-vfs">' +
      ROWS +
      '</div></div></div>' +
      '<div data-testid="live-connections"><table class="dv-table"><thead><tr><th>Connection</th><th>Name</th><th>Dial address</th><th>Node</th><th>Detail</th></tr></thead><tbody></tbody></table><p>No active VFS connections.</p></div>'
    writeFileSync(
      join(ui, 'index.html'),
      html
        .replace(/<script[^>]*><\/script>/g, '')
        .replace(/<link rel="modulepreload"[^>]*>/g, '')
        .replace('<div id="app"></div>', `<div id="app">${page0}</div>`),
    )
    const base = []
    try {
      for (let i = 0; i < ROUNDS; i++) base.push(await measure(page, node.url + '/'))
    } finally {
      rmSync(ui, { recursive: true, force: true })
    }
    const a = median(app)
    const b = median(base)
    t.diagnostic(
      `dashboard first painted table (${ROWS} VFS, median of ${ROUNDS}): ${a.toFixed(0)} ms; static copy: ${b.toFixed(0)} ms; ratio ${(a / b).toFixed(2)}`,
    )
    t.diagnostic(`main chunk ${main}: ${mainBytes.length} bytes, ${gzipSync(mainBytes).length} bytes gzip'd`)
    console.log(
      `# dashboard ${a.toFixed(0)} ms, static ${b.toFixed(0)} ms, ratio ${(a / b).toFixed(2)}, main chunk gzip ${gzipSync(mainBytes).length} B`,
    )
    await ctx.close()
  }),
)

// The configuration folder on a disk of 64 MiB of its own: the dashboard shows the folder's size
// and free space, and warns that the disk runs low (less than 1 GiB is free on it). The node on
// the large disk of the other test shows the folder's tile too.
test('the configuration folder tile and the low-space warning', { skip }, (t) =>
  withShots(browser, 'dashboard-disk', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.getByTestId('tile-config-folder').waitFor()
    assert.match(await page.getByTestId('tile-config-folder').innerText(), /\d+(\.\d)? [KMG]?B/)
    await ctx.close()

    const small = await startServer(['--small-disk', '64'])
    try {
      await firstAdmin(small, USER, PASS)
      const token = await loginToken(small.url, USER, PASS)
      const d = await api(small.url, token, 'GET', '/dashboard')
      assert.equal(d.status, 200)
      assert.equal(d.body.configFolder.lowSpace, true, JSON.stringify(d.body.configFolder))
      assert.ok(d.body.configFolder.bytes > 0, JSON.stringify(d.body.configFolder))
      assert.ok(d.body.configFolder.totalBytes <= 64 << 20, JSON.stringify(d.body.configFolder))

      const s = await signedIn(browser, small.url, USER, PASS)
      const warning = s.page.getByTestId('config-low-space')
      await warning.waitFor()
      const text = await warning.innerText()
      assert.match(text, /running low/)
      assert.match(text, /of 64\.0 MB/)
      assert.match(text, /below 1\.0 GB/)
      await s.page.getByTestId('tile-config-folder').waitFor()
      assert.match(await s.page.locator('.tile.amber').innerText(), /Configuration folder/)
      await s.ctx.close()
    } finally {
      await small.stop()
    }
  }),
)

// A script that an event handler names is not deleted (409 naming the handler); a handler whose
// script is not stored is named by the dashboard's answer and its warning.
test('event handlers and their scripts on the dashboard', { skip }, (t) =>
  withShots(browser, 'dashboard-handlers', async () => {
    if (missing) return t.skip(missing)
    const token = await loginToken(node.url, USER, PASS)
    const made = await api(node.url, token, 'POST', '/scripts', { name: 'veto', code: 'throw new Error("no")' })
    assert.equal(made.status, 201, JSON.stringify(made.body))
    const id = made.body._id
    const named = await api(node.url, token, 'POST', '/eventhandlers', {
      event: 'BeforeUpload',
      script: id,
      enabled: true,
    })
    assert.equal(named.status, 201, JSON.stringify(named.body))
    const refused = await api(node.url, token, 'DELETE', '/scripts/' + id)
    assert.equal(refused.status, 409, JSON.stringify(refused.body))
    assert.deepEqual(refused.body.handlers, [{ _id: named.body._id, event: 'BeforeUpload' }])
    assert.equal((await api(node.url, token, 'GET', '/scripts/' + id)).status, 200)

    const dangling = await api(node.url, token, 'POST', '/eventhandlers', {
      event: 'AfterUpload',
      script: 'gone-script',
      enabled: true,
    })
    assert.equal(dangling.status, 201, JSON.stringify(dangling.body))
    try {
      const d = await api(node.url, token, 'GET', '/dashboard')
      assert.deepEqual(d.body.handlersMissingScript, [
        { _id: dangling.body._id, event: 'AfterUpload', script: 'gone-script' },
      ])
      const { ctx, page } = await signedInHere()
      const warning = page.getByTestId('handlers-missing-script')
      await warning.waitFor()
      assert.match(await warning.innerText(), /AfterUpload .*gone-script/)
      await ctx.close()
    } finally {
      for (const h of [dangling.body, named.body]) await api(node.url, token, 'DELETE', '/eventhandlers/' + h._id)
      assert.equal((await api(node.url, token, 'DELETE', '/scripts/' + id)).status, 200)
    }
  }),
)
