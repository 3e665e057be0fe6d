// A node that stops answering, in Chromium against `vornd serve`: while the browser reaches
// nothing (every request refused on its way out) a bar says the connection is
// lost and the page may be out of date; the screen that could not be opened then opens by itself
// once the node answers again, and the bar goes.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { firstAdmin, launchBrowser, signedIn, skipReason, startServer, withShots } from './harness.mjs'

const skip = skipReason() || false
const USER = 'admin'
const PASS = 'correct horse battery'
let node
let browser

before(async () => {
  if (skip) return
  node = await startServer([])
  await firstAdmin(node, USER, PASS)
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await node?.stop()
})

test('a lost connection is shown, retried, and the screen that failed opens once the node is back', { skip }, () =>
  withShots(browser, 'connection-lost', async () => {
    const { ctx, page } = await signedIn(browser, node.url, USER, PASS)
    await page.getByRole('link', { name: 'Scripts' }).first().waitFor()
    const away = (route) => route.abort('connectionrefused')
    await ctx.route('**/*', away)

    // The Scripts screen's code was never fetched: its link fails, and the bar says why.
    await page.getByRole('link', { name: 'Scripts' }).first().click()
    const bar = page.getByTestId('connection-lost')
    await bar.waitFor()
    const text = (await bar.textContent()).replace(/\s+/g, ' ').trim()
    assert.match(text, /^Lost connection, retrying…/)
    assert.match(text, /The service did not respond\. Check that it is running and reachable\./)
    assert.match(text, /may be out of date/)
    assert.equal(new URL(page.url()).pathname, '/', 'the failed screen is not shown')

    // The node answers again.
    await ctx.unroute('**/*', away)
    await page.waitForURL(node.url + '/scripts')
    await page.getByRole('button', { name: 'New script' }).waitFor()
    await bar.waitFor({ state: 'detached' })
    await ctx.close()
  }),
)
