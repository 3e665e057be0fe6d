// Forms that keep what was typed, in Chromium against `vornd serve`: leaving a changed form asks
// (a route change through the app, a reload through the browser) and staying keeps it; the
// Configuration save bar and the side navigation stay in view while the page scrolls; with a short
// token lifespan the warning shows, and after the session ends and a new sign-in the typed values
// are back, secrets excepted.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  api,
  browser,
  loginToken,
  node,
  PASS,
  scaled,
  signedInHere,
  signIn,
  toast,
  useNode,
  USER,
  withShots,
} from './harness.mjs'

const skip = useNode()

// inView tells whether the element lies wholly inside the window.
const inView = (locator) =>
  locator.evaluate((e) => {
    const r = e.getBoundingClientRect()
    return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth
  })

test('leaving a changed form asks; staying keeps what was typed', { skip }, () =>
  withShots(browser, 'unsaved-leave', async () => {
    const { ctx, page } = await signedInHere()
    const nav = page.getByRole('navigation', { name: 'Main' })

    // An unchanged form lets the page go.
    await page.goto(node.url + '/configuration')
    await page.locator('#cf-proxies').waitFor()
    await nav.getByRole('link', { name: 'Certificates', exact: true }).click()
    await page.waitForURL('**/certificates')

    await nav.getByRole('link', { name: 'Configuration', exact: true }).click()
    await page.locator('#cf-proxies').click()
    await page.locator('#cf-proxies').fill('10.1.0.0/16')
    await page.getByTestId('config-save-bar').getByText('You have changes that are not saved.').waitFor()

    // A route change asks; "Stay" keeps the screen and the text.
    await nav.getByRole('link', { name: 'Certificates', exact: true }).click()
    await page.getByText('Leave this page?').waitFor()
    await page.getByRole('button', { name: 'Stay' }).click()
    assert.equal(new URL(page.url()).pathname, '/configuration')
    assert.equal(await page.locator('#cf-proxies').inputValue(), '10.1.0.0/16')

    // A reload is asked about by the browser itself; declining keeps the text too.
    const asked = page.waitForEvent('dialog')
    await page.evaluate(() => setTimeout(() => location.reload(), 0))
    const dialog = await asked
    assert.equal(dialog.type(), 'beforeunload')
    await dialog.dismiss()
    assert.equal(await page.locator('#cf-proxies').inputValue(), '10.1.0.0/16')

    // Signing out asks too, and staying keeps the session.
    await page.getByTestId('account-button').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.getByText('Leave this page?').waitFor()
    await page.getByRole('button', { name: 'Stay' }).click()
    assert.equal(new URL(page.url()).pathname, '/configuration')
    assert.ok(await page.evaluate(() => sessionStorage.getItem('vorn.token')), 'staying keeps the session')

    // "Leave" goes, and what was typed is gone.
    await nav.getByRole('link', { name: 'Certificates', exact: true }).click()
    await page.getByRole('button', { name: 'Leave' }).click()
    await page.waitForURL('**/certificates')
    await nav.getByRole('link', { name: 'Configuration', exact: true }).click()
    await page.locator('#cf-proxies').waitFor()
    assert.equal(await page.locator('#cf-proxies').inputValue(), '')

    // An editor drawer with a typed value asks the same way (here on the browser's back button);
    // once it is closed nothing is asked.
    await nav.getByRole('link', { name: 'Remote endpoints', exact: true }).click()
    await page.getByRole('button', { name: 'New endpoint' }).click()
    await page.locator('#ep-dial').fill('127.0.0.1:9')
    await page.getByRole('button', { name: 'Cancel' }).click()
    await nav.getByRole('link', { name: 'Dashboard', exact: true }).click()
    await page.waitForURL(node.url + '/')
    await nav.getByRole('link', { name: 'Remote endpoints', exact: true }).click()
    await page.getByRole('button', { name: 'New endpoint' }).click()
    await page.locator('#ep-dial').fill('127.0.0.1:9')
    await page.evaluate(() => history.back())
    await page.getByText('Leave this page?').waitFor()
    await page.getByRole('button', { name: 'Stay' }).click()
    await page.waitForURL('**/endpoints')
    assert.equal(await page.locator('#ep-dial').inputValue(), '127.0.0.1:9')
    await ctx.close()
  }),
)

test('the save bar and the side navigation stay in view while Configuration scrolls', { skip }, () =>
  withShots(browser, 'unsaved-bar', async () => {
    const { ctx, page } = await signedInHere()
    await page.setViewportSize({ width: 1280, height: 720 })
    await page.goto(node.url + '/configuration')
    await page.locator('#cf-delay').waitFor()
    const save = page.getByTestId('config-save')
    const navLink = page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Dashboard', exact: true })
    assert.ok(
      await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight * 1.5),
      'the form is longer than the window',
    )
    for (const where of ['top', 'middle', 'bottom']) {
      await page.evaluate((w) => {
        const max = document.documentElement.scrollHeight - window.innerHeight
        window.scrollTo(0, w === 'top' ? 0 : w === 'middle' ? max / 2 : max)
      }, where)
      assert.ok(await inView(save), 'the save action is in view at the ' + where)
      assert.ok(await inView(navLink), 'the side navigation is in view at the ' + where)
    }

    // Saving from the bar at the bottom saves, and the bar no longer speaks of changes.
    await page.locator('#cf-proxies').fill('10.2.0.0/16')
    await page.getByTestId('config-save-bar').getByText('You have changes that are not saved.').waitFor()
    await save.click()
    await toast(page, 'Configuration saved.')
    await page
      .getByTestId('config-save-bar')
      .getByText('You have changes that are not saved.')
      .waitFor({ state: 'detached' })
    await ctx.close()
  }),
)

test('the session warns before it ends, and a new sign-in brings typed values back without secrets', { skip }, () =>
  withShots(browser, 'unsaved-session', async () => {
    const settle = async (settings) => {
      const res = await api(node.url, await loginToken(node.url, USER, PASS), 'PATCH', '/config', settings)
      assert.equal(res.status, 200, JSON.stringify(res.body))
    }
    const mainNav = (page) => page.getByRole('navigation', { name: 'Main' })
    const signInAgain = async (page) => {
      await page.getByTestId('kept-forms').waitFor()
      await page.locator('#login-username').fill(USER)
      await page.locator('#login-password').fill(PASS)
      await page.getByRole('button', { name: 'Sign in' }).click()
    }

    // Configuration, with tokens of 20 s that the node does not refresh: the warning halfway,
    // offering no refresh, then the sign-in screen, and the typed value back after it.
    await settle({ jwtLifeSpan: '20s', jwtSeqUpperBound: 1 })
    const { ctx, page } = await signedInHere()
    await mainNav(page).getByRole('link', { name: 'Configuration', exact: true }).click()
    await page.locator('#cf-proxies').fill('10.9.0.0/16')
    const warning = page.getByTestId('session-warning')
    await warning.getByText('Your session is about to end.').waitFor({ timeout: scaled(20000) })
    await warning.getByText('This session cannot be extended any further.').waitFor()
    assert.equal(await warning.getByRole('button', { name: 'Stay signed in' }).count(), 0)
    await page.waitForURL(/\/login\?redirect=(%2F|\/)configuration$/, { timeout: scaled(30000) })
    await signInAgain(page)
    await page.waitForURL('**/configuration')
    await toast(page, 'Your unsaved changes are back.')
    assert.equal(await page.locator('#cf-proxies').inputValue(), '10.9.0.0/16')
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vorn.unsavedForms')), null, 'kept once')
    await ctx.close()

    // A new administrator with a password, with refreshes allowed: "Stay signed in" (reached over
    // the open editor) swaps the token for a fresh one and the session goes on; left alone, that
    // one ends too. The name comes back after the new sign-in; the password was never stored.
    await settle({ jwtSeqUpperBound: 3 })
    const other = await browser.newContext()
    const p2 = await other.newPage()
    await signIn(p2, node.url, USER, PASS)
    await p2.waitForURL(node.url + '/')
    await mainNav(p2).getByRole('link', { name: 'Administrators' }).click()
    await p2.getByRole('button', { name: 'New administrator' }).click()
    await p2.locator('#ad-user').fill('kept-admin')
    await p2.locator('#ad-password').fill('a secret pass phrase')
    const w2 = p2.getByTestId('session-warning')
    await w2.getByText('Your session is about to end.').waitFor({ timeout: scaled(20000) })
    const first = await p2.evaluate(() => sessionStorage.getItem('vorn.token'))
    await w2.getByRole('button', { name: 'Stay signed in' }).click()
    await w2.waitFor({ state: 'detached' })
    const second = await p2.evaluate(() => sessionStorage.getItem('vorn.token'))
    assert.ok(second && second !== first, 'a new token')
    assert.equal((await api(node.url, first, 'GET', '/profile')).status, 401, 'the old token is revoked')
    assert.equal(await p2.locator('#ad-user').inputValue(), 'kept-admin')
    await w2.getByText('Your session is about to end.').waitFor({ timeout: scaled(20000) })
    await p2.waitForURL(/\/login\?redirect=(%2F|\/)administrators$/, { timeout: scaled(30000) })
    const stored = await p2.evaluate(() => sessionStorage.getItem('vorn.unsavedForms'))
    assert.ok(stored.includes('kept-admin'), stored)
    assert.ok(!stored.includes('a secret pass phrase'), 'the password is not kept: ' + stored)
    await signInAgain(p2)
    await p2.waitForURL('**/administrators')
    await toast(p2, 'Passwords, keys and pass phrases are never kept: type them again.')
    assert.equal(await p2.locator('#ad-user').inputValue(), 'kept-admin')
    assert.equal(await p2.locator('#ad-password').inputValue(), '')
    await other.close()

    // A new encrypted VFS definition: its editor comes back with what was typed and chosen, and an
    // empty pass phrase.
    const third = await browser.newContext()
    const p3 = await third.newPage()
    await signIn(p3, node.url, USER, PASS)
    await p3.waitForURL(node.url + '/')
    await mainNav(p3).getByRole('link', { name: 'VFS configurations' }).click()
    await p3.getByRole('button', { name: 'New configuration' }).click()
    await p3.locator('#vfs-id').fill('kept-disk')
    await p3.locator('#vfs-name').fill('Kept disk')
    await p3.locator('#vfs-path').fill('/srv/kept')
    await p3.getByRole('button', { name: 'Read only' }).click()
    await p3.locator('#vfs-encrypt').check()
    await p3.locator('#vfs-passphrase').fill('a long pass phrase')
    await p3.waitForURL(/\/login\?redirect=(%2F|\/)vfs$/, { timeout: scaled(30000) })
    const kept = await p3.evaluate(() => sessionStorage.getItem('vorn.unsavedForms'))
    assert.ok(!kept.includes('a long pass phrase'), 'the pass phrase is not kept: ' + kept)
    await signInAgain(p3)
    await p3.waitForURL('**/vfs')
    await toast(p3, 'Passwords, keys and pass phrases are never kept: type them again.')
    assert.equal(await p3.locator('#vfs-id').inputValue(), 'kept-disk')
    assert.equal(await p3.locator('#vfs-name').inputValue(), 'Kept disk')
    assert.equal(await p3.locator('#vfs-path').inputValue(), '/srv/kept')
    assert.equal(await p3.locator('#vfs-encrypt').isChecked(), true)
    assert.equal(await p3.locator('#vfs-passphrase').inputValue(), '')
    assert.ok(await p3.getByTestId('vfs-permissions').getByText('FileGet').count())
    await third.close()
  }),
)
