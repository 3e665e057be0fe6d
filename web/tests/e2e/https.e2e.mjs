// HTTPS in Chromium against `vornd serve`: a certificate that browsers refuse (Ed25519) is never
// served, so turning HTTPS on with only such a certificate keeps plain HTTP; the default
// self-signed certificate (P256) serves HTTPS that the browser reaches after a restart.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browser, dialogShown, node, PASS, signIn, toast, useNode, USER, withShots } from './harness.mjs'

const skip = useNode()
const NO_HTTPS_CERT = 'HTTPS is enabled but no certificate can serve it'

// generate makes a self-signed certificate on the Certificates page; algo '' keeps the default,
// which must be P256.
async function generate(page, base, commonName, algo) {
  await page.goto(base + '/certificates')
  await page.getByRole('button', { name: 'Generate self signed' }).click()
  await dialogShown(page)
  await page.locator('#gen-cn').fill(commonName)
  await page.locator('#gen-hosts').fill('127.0.0.1')
  assert.equal(await page.locator('#gen-algo').textContent(), 'P256')
  if (algo) {
    await page.locator('#gen-algo').click()
    await page.getByRole('option', { name: algo }).click()
  }
  await page.getByRole('button', { name: 'Generate', exact: true }).click()
  await toast(page, 'Self signed certificate generated.')
}

async function signedInAt(page, base) {
  await signIn(page, base, USER, PASS)
  await page.waitForURL(base + '/')
  await page.locator('.top-title', { hasText: 'Dashboard' }).waitFor()
}

test('HTTPS on with the default certificate: the browser still reaches the app after a restart', { skip }, () =>
  withShots(browser, 'https', async () => {
    const ctx = await browser.newContext({ ignoreHTTPSErrors: true })
    const page = await ctx.newPage()
    await signedInAt(page, node.url)

    // Only an Ed25519 certificate: "Use HTTPS" warns, and after the restart the node answers plain
    // HTTP instead of a TLS handshake that the browser cannot complete.
    await generate(page, node.url, 'edwards.example.test', 'ED25519 (browsers refuse it for HTTPS)')
    await page.goto(node.url + '/configuration')
    // The set-up stored default settings: listen where the test looks again.
    await page.locator('#cf-bind').fill(new URL(node.url).host)
    await page.locator('#cf-https').click()
    await page.getByText(NO_HTTPS_CERT, { exact: false }).waitFor()
    await page.getByTestId('config-save').click()
    await toast(page, 'Configuration saved.')
    assert.equal(await node.restart(), node.url)
    await signedInAt(page, node.url)

    // The default certificate: no warning, and HTTPS after the next restart.
    await generate(page, node.url, 'node.example.test', '')
    await page.goto(node.url + '/configuration')
    await page.locator('#cf-bind').waitFor()
    assert.equal(await page.locator('#cf-https').isChecked(), true)
    assert.equal(await page.getByText(NO_HTTPS_CERT, { exact: false }).count(), 0)
    const secure = await node.restart()
    assert.equal(secure, node.url.replace('http:', 'https:'))
    await signedInAt(page, secure)
    await ctx.close()
  }),
)
