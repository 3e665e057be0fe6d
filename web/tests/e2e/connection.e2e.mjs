// A node that stops answering, in Chromium against `vornd serve`: while the browser reaches
// nothing (every request refused on its way out, or the node itself stopped) a bar says the
// connection is lost and the page may be out of date, and the list shown is marked as last
// loaded; the screen that could not be opened, from the navigation or the command palette, then
// opens by itself once the node answers again, the list shown is loaded again, and the bar goes.
// The brand mark never breaks.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { api, browser, loginToken, node, PASS, signedInHere, useNode, USER, withShots } from './harness.mjs'

const skip = useNode()

test('a lost connection is shown, retried, and the screen that failed opens once the node is back', { skip }, () =>
  withShots(browser, 'connection-lost', async () => {
    const { ctx, page } = await signedInHere()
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

test(
  'a node that is stopped and started again over the same folder and port is shown and then used again',
  { skip },
  () =>
    withShots(browser, 'connection-restart', async () => {
      const token = await loginToken(node.url, USER, PASS)
      assert.equal((await api(node.url, token, 'POST', '/scripts', { name: 'kept', code: 'log(1);' })).status, 201)
      const { ctx, page } = await signedInHere()
      await page.goto(node.url + '/scripts')
      const row = page.getByRole('cell', { name: 'kept', exact: true })
      await row.waitFor()
      const brandShown = () =>
        page.evaluate(() => {
          const img = document.querySelector('[data-testid="brand-mark"]')
          return !!img && img.complete && img.naturalWidth > 0 && img.src.startsWith('data:')
        })
      assert.equal(await brandShown(), true)

      // Requests for the scripts list from the moment the node is started again.
      const relisted = []
      let started = false
      page.on('request', (r) => {
        if (started && new URL(r.url()).pathname === '/api/v1/scripts') relisted.push(r.url())
      })
      const bar = page.getByTestId('connection-lost')
      // A new start of the node ends every earlier session: a screen asks for a sign-in first.
      const signInAgain = async (path) => {
        await page.waitForURL((u) => u.pathname === '/login' && u.searchParams.get('redirect') === path)
        await page.locator('#login-username').fill(USER)
        await page.locator('#login-password').fill(PASS)
        await page.getByRole('button', { name: 'Sign in' }).click()
        await page.waitForURL(node.url + path)
      }

      await node.halt()
      // A delete tried while the node is away gets no answer: the bar shows and the list is marked.
      await page.getByRole('row').filter({ hasText: 'kept' }).getByRole('button', { name: 'Delete' }).click()
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click()
      await bar.waitFor()
      await page.getByTestId('list-stale').waitFor()
      assert.equal(await page.locator('.data-view').getAttribute('data-stale'), 'true')
      // The node again, on the same folder and port: the bar goes and the list is asked for again.
      assert.equal(await node.resume(), node.url)
      started = true
      await bar.waitFor({ state: 'detached' })
      await signInAgain('/scripts')
      assert.ok(relisted.length >= 1, 'the scripts were asked for again once the node answered')
      await row.waitFor()
      assert.equal(await page.getByTestId('list-stale').count(), 0)

      await node.halt()
      // The command palette still opens and picks a screen; that screen cannot load yet.
      const palette = page.getByPlaceholder('Jump to a page, or search by name')
      await page.keyboard.press('Control+k')
      await palette.fill('Certificates')
      await page.keyboard.press('Enter')
      await palette.waitFor({ state: 'detached' })
      await bar.waitFor()
      assert.equal(new URL(page.url()).pathname, '/scripts', 'the screen that could not load is not shown')
      assert.equal(await brandShown(), true, 'the brand mark is drawn from the application itself')
      // Once the node answers, the screen picked opens.
      assert.equal(await node.resume(), node.url)
      await signInAgain('/certificates')
      await page.getByRole('button', { name: 'New certificate' }).waitFor()
      assert.equal(await brandShown(), true)
      await ctx.close()
    }),
)
