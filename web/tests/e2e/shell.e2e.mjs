// The application in Chromium against the real web server: first-run set-up with its one-time
// code, sign-in and sign-out, the session across reloads and browser contexts, and the second
// factor with a trusted device.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { api, browser, freshCode, loginToken, node, PASS, signIn, useNode, USER, withShots } from './harness.mjs'

const skip = useNode({ admin: false })

// typeCode types a code into a six-box field a key at a time, each key into its own box once the
// box before it holds its digit (the field's own focus move is not raced by the next key).
async function typeCode(page, testId, code) {
  const boxes = page.getByTestId(testId).locator('input')
  for (let i = 0; i < code.length; i++) {
    await boxes.nth(i).focus()
    await page.keyboard.press(code[i])
    if (i < code.length - 1)
      await page.waitForFunction(([el, ch]) => el.value === ch, [await boxes.nth(i).elementHandle(), code[i]])
  }
}

test('set-up of a fresh node, then sign-out, sign-in, reload and a new context', { skip }, () =>
  withShots(browser, 'shell', async () => {
    const ctx = await browser.newContext()
    const page = await ctx.newPage()
    await page.goto(node.url + '/')
    await page.waitForURL('**/setup')
    await page.getByRole('button', { name: /Set up a new node/ }).click()
    // The set-up needs the code the node wrote to its configuration folder.
    await page.locator('#setup-code').fill('WRNG-WRNG-WRNG')
    await page.locator('#setup-username').fill(USER)
    await page.locator('#setup-email').fill('admin@example.com')
    await page.locator('#setup-password').fill('short')
    await page.locator('#setup-confirm').fill('short')
    await page.getByRole('button', { name: 'Create administrator' }).click()
    await page.getByText('Use at least 8 characters.').waitFor()
    await page.locator('#setup-password').fill(PASS)
    await page.locator('#setup-confirm').fill(PASS + 'x')
    await page.getByRole('button', { name: 'Create administrator' }).click()
    await page.getByText('The passwords do not match.').waitFor()
    await page.locator('#setup-confirm').fill(PASS)
    await page.getByRole('button', { name: 'Create administrator' }).click()
    await page.getByText('the set-up code is wrong', { exact: false }).waitFor()
    await page.locator('#setup-code').fill(node.setupCode())
    await page.getByRole('button', { name: 'Create administrator' }).click()
    await page.waitForURL(node.url + '/')
    await page.locator('.top-title', { hasText: 'Dashboard' }).waitFor()
    // The fresh node has an identity, and the dashboard (one answer draws both) does not call it unusable.
    await page.getByText('This Vorn! node identity').waitFor()
    assert.equal(await page.getByText("This node's identity cannot be used", { exact: false }).count(), 0)
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vorn.user')), USER)
    assert.equal(
      await page.evaluate(() => localStorage.getItem('vorn.token')),
      null,
      'the token is never in local storage',
    )

    // Set-up is done: the set-up screen sends visitors to sign in.
    await page.goto(node.url + '/setup')
    await page.waitForURL('**/login')
    await page.goto(node.url + '/')
    await page.locator('.top-title', { hasText: 'Dashboard' }).waitFor()

    // Sign out ends the session, and the old token is refused by the node.
    const token = await page.evaluate(() => sessionStorage.getItem('vorn.token'))
    await page.getByTestId('account-button').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.waitForURL('**/login')
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vorn.token')), null)
    for (let i = 0; i < 50 && (await api(node.url, token, 'GET', '/profile')).status !== 401; i++)
      await page.waitForTimeout(100)
    assert.equal((await api(node.url, token, 'GET', '/profile')).status, 401)

    // A deep link without a session comes back to it after signing in.
    await page.goto(node.url + '/certificates')
    await page.waitForURL(/\/login\?redirect=(%2F|\/)certificates/)
    await page.locator('#login-username').fill(USER)
    await page.locator('#login-password').fill('wrong password')
    await page.getByRole('button', { name: 'Sign in' }).click()
    await page.getByText('Invalid username or password.').waitFor()
    await page.locator('#login-password').fill(PASS)
    await page.getByLabel('Remember my username').check()
    await page.getByRole('button', { name: 'Sign in' }).click()
    await page.waitForURL(node.url + '/certificates')

    // A reload keeps the session; a new context (a new tab's storage) has none.
    await page.reload()
    await page.locator('.top-title', { hasText: 'Certificates' }).waitFor()
    assert.equal(new URL(page.url()).pathname, '/certificates')
    const other = await browser.newContext()
    const p2 = await other.newPage()
    await p2.goto(node.url + '/vfs')
    await p2.waitForURL(/\/login\?redirect=(%2F|\/)vfs/)
    await other.close()

    // An unknown path inside the application shows the dashboard; the remembered name is prefilled.
    await page.goto(node.url + '/no/such/page')
    await page.waitForURL(node.url + '/')
    await page.getByTestId('account-button').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.waitForURL('**/login')
    assert.equal(await page.locator('#login-username').inputValue(), USER)
    await ctx.close()
  }),
)

test('a 401 from the node ends the session and opens the sign-in screen', { skip }, () =>
  withShots(browser, 'shell', async () => {
    const ctx = await browser.newContext()
    const page = await ctx.newPage()
    await signIn(page, node.url, USER, PASS)
    await page.waitForURL(node.url + '/')
    const token = await page.evaluate(() => sessionStorage.getItem('vorn.token'))
    await api(node.url, token, 'GET', '/logout')
    // The next call the page makes carries the revoked token.
    await page.goto(node.url + '/profile')
    await page.waitForURL('**/login**')
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vorn.token')), null)
    await ctx.close()
  }),
)

test('two-factor from the profile screen, a trusted device skips the code, a wrong code forgets it', { skip }, () =>
  withShots(browser, 'shell', async () => {
    const used = new Set()
    const ctx = await browser.newContext()
    const page = await ctx.newPage()
    await signIn(page, node.url, USER, PASS)
    await page.waitForURL(node.url + '/')
    await page.goto(node.url + '/profile')
    await page.getByRole('tab', { name: 'Two factor' }).click()
    await page.getByRole('button', { name: 'Enable two factor' }).click()
    const secret = (await page.getByTestId('totp-secret').innerText()).trim()
    assert.match(secret, /^[A-Z2-7]{32}$/)
    assert.ok(
      await page
        .locator('img[alt="QR code"]')
        .getAttribute('src')
        .then((s) => s.startsWith('data:image/png')),
    )
    await typeCode(page, 'enable-code', await freshCode(secret, used))
    await page.getByRole('button', { name: 'Confirm and enable' }).click()
    await page.getByText('Two factor authentication enabled.').first().waitFor()
    await page.getByText('Two factor authentication is enabled.').waitFor()

    // Sign in again: the code step; the sixth digit sends it; the device is trusted.
    await page.getByTestId('account-button').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.waitForURL('**/login')
    await signIn(page, node.url, USER, PASS)
    await page.getByText('Enter the six digit code from your authenticator app.').waitFor()
    await page.getByLabel('Trust this device for 30 days').check()
    await typeCode(page, 'otp', await freshCode(secret, used))
    await page.waitForURL(node.url + '/')
    const trust = await page.evaluate(() => localStorage.getItem('vorn.mfaTrust:admin'))
    assert.ok(trust && trust.includes('.'), 'a trust token is kept for the user')

    // The next sign-in skips the code.
    await page.getByTestId('account-button').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.waitForURL('**/login')
    await signIn(page, node.url, USER, PASS)
    await page.waitForURL(node.url + '/')

    // Without the trust token the code is asked again; a wrong code shows the message and forgets it.
    await page.getByTestId('account-button').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.waitForURL('**/login')
    await page.evaluate(() => localStorage.setItem('vorn.mfaTrust:admin', 'forged.token'))
    await signIn(page, node.url, USER, PASS)
    await page.getByText('Enter the six digit code from your authenticator app.').waitFor()
    await typeCode(page, 'otp', '000000')
    await page.getByText('Invalid verification code.').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn.mfaTrust:admin')), null)

    // Switch the second factor off again through the REST API, for the tests that follow.
    const token = await (async () => {
      const res = await fetch(node.url + '/api/v1/login', {
        headers: {
          Authorization: 'Basic ' + Buffer.from(USER + ':' + PASS).toString('base64'),
          'X-OTP': await freshCode(secret, used),
        },
      })
      return (await res.json()).token
    })()
    const off = await api(node.url, token, 'POST', '/profile/2fa/disable', {
      currentPassword: PASS,
      code: await freshCode(secret, used),
    })
    assert.equal(off.status, 200, JSON.stringify(off.body))
    assert.ok(await loginToken(node.url, USER, PASS))
    await ctx.close()
  }),
)
