// The dashboard over 100 VFS definitions in Chromium, and how long its first painted table takes
// against the same page load of a static copy of index.html that calls no API, on the same node in
// the same run. The figures are printed, never asserted.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { firstAdmin, launchBrowser, signedIn, skipReason, startServer, withShots } from './harness.mjs'

const skip = skipReason() || false
const USER = 'admin'
const PASS = 'correct horse battery'
const ROWS = 100
const ROUNDS = 5
let node
let browser

before(async () => {
  if (skip) return
  node = await startServer(['--vfs', String(ROWS)])
  await firstAdmin(node.url, USER, PASS)
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await node?.stop()
})

// Records, in the page, the time from navigation start to the first frame painted after the table
// holds `rows` rows.
const watchTable = (rows) => {
  const done = () => requestAnimationFrame(() => (window.__tablePainted = performance.now()))
  new MutationObserver((_, obs) => {
    if (document.querySelectorAll('[data-testid="live-connections"] tbody tr').length >= rows) {
      obs.disconnect()
      done()
    }
  }).observe(document, { childList: true, subtree: true })
}

async function measure(ctx, url) {
  const page = await ctx.newPage()
  await page.addInitScript(watchTable, ROWS)
  await page.goto(url)
  await page.waitForFunction(() => window.__tablePainted !== undefined, null, { timeout: 60000 })
  const ms = await page.evaluate(() => window.__tablePainted)
  await page.close()
  return ms
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

test('dashboard over 100 VFS definitions against a static copy of its page', { skip }, (t) => withShots(browser, 'dashboard', async () => {
  const { ctx, page } = await signedIn(browser, node.url, USER, PASS)
  await page.locator('[data-testid="live-connections"] tbody tr').nth(ROWS - 1).waitFor({ timeout: 60000 })
  assert.equal(await page.getByTestId('tile-vfs').innerText(), String(ROWS))

  const html = await (await fetch(node.url + '/')).text()
  const main = html.match(/src="(\/assets\/[^"]+\.js)"/)[1]
  const css = html.match(/href="(\/assets\/[^"]+\.css)"/)[1]
  const mainBytes = Buffer.from(await (await fetch(node.url + main)).arrayBuffer())

  const app = []
  for (let i = 0; i < ROUNDS; i++) app.push(await measure(ctx, node.url + '/'))

  // The static copy: the same page and style sheet with the table written out, served by the same
  // node from its override folder, which replaces the built-in tree for as long as it exists.
  const ui = join(node.config, 'ui')
  mkdirSync(join(ui, 'assets'), { recursive: true })
  writeFileSync(join(ui, css.slice(1)), Buffer.from(await (await fetch(node.url + css)).arrayBuffer()))
  const rows = Array.from({ length: ROWS }, (_, i) => `<tr><td>Down</td><td>disk-${i}</td><td>127.0.0.1:1</td><td>-</td><td>-</td></tr>`).join('')
  writeFileSync(join(ui, 'index.html'), html.replace(/<script[^>]*><\/script>/, '').replace('<div id="app"></div>', `<div id="app"><table data-testid="live-connections" class="dv-table"><tbody>${rows}</tbody></table></div>`))
  const base = []
  try {
    for (let i = 0; i < ROUNDS; i++) base.push(await measure(ctx, node.url + '/'))
  } finally {
    rmSync(ui, { recursive: true, force: true })
  }
  const a = median(app)
  const b = median(base)
  t.diagnostic(`dashboard first painted table (${ROWS} VFS, median of ${ROUNDS}): ${a.toFixed(0)} ms; static copy: ${b.toFixed(0)} ms; ratio ${(a / b).toFixed(2)}`)
  t.diagnostic(`main chunk ${main}: ${mainBytes.length} bytes, ${gzipSync(mainBytes).length} bytes gzip'd`)
  console.log(`# dashboard ${a.toFixed(0)} ms, static ${b.toFixed(0)} ms, ratio ${(a / b).toFixed(2)}, main chunk gzip ${gzipSync(mainBytes).length} B`)
  await ctx.close()
}))
