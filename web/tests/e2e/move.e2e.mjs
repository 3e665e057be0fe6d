// The node-move screen in Chromium against `vornd serve`: after the hand-over the screen shows when
// the identity file stops working and which snapshot brings the identity back, and where it is;
// the node keeps no copy of the envelope once the screen has the file.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { api, browser, missing, node, signedInHere, token, useNode, withShots } from './harness.mjs'

const skip = useNode({ routes: ['/identity/status', '/snapshots'] })

test('the hand-over shows the file expiry and the snapshot that undoes it', { skip }, (t) =>
  withShots(browser, 'move', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/move-node')
    await page.locator('#mv-pass').fill('twelve chars')
    await page.locator('#mv-confirm').fill('twelve chars')
    await page.locator('#mv-hours').fill('5')
    await page.locator('form').getByRole('button', { name: 'Hand over the identity' }).click()
    const [download, answer] = await Promise.all([
      page.waitForEvent('download'),
      page.waitForResponse((r) => r.url().endsWith('/api/v1/identity/transfer') && r.request().method() === 'POST'),
      page.getByRole('alertdialog').getByRole('button', { name: 'Hand over the identity' }).click(),
    ])
    assert.match(download.suggestedFilename(), /\.vornid$/)
    const { expiresAt, safetySnapshotId } = await answer.json()
    assert.ok(Math.abs(Date.parse(expiresAt) - Date.now() - 5 * 3600e3) < 10 * 60e3, expiresAt)
    const done = page.getByTestId('handed-over')
    await done.getByText('The identity has been handed over').waitFor()

    assert.equal((await api(node.url, token, 'GET', '/identity/status')).body.retired, true)
    // The screen had the file: it told the node, which keeps no copy of the envelope any longer.
    const collected = async () => (await api(node.url, token, 'GET', '/identity/transfer')).status === 404
    for (const until = Date.now() + 30000; !(await collected()) && Date.now() < until;)
      await new Promise((r) => setTimeout(r, 100))
    assert.equal((await api(node.url, token, 'GET', '/identity/status')).body.envelopePending, false)
    assert.equal((await api(node.url, token, 'GET', '/identity/transfer')).status, 404)
    const snaps = (await api(node.url, token, 'GET', '/snapshots')).body
    assert.ok(
      (Array.isArray(snaps) ? snaps : snaps.snapshots).some(
        (s) => s.id === safetySnapshotId && s.reason === 'pretransfer',
      ),
      JSON.stringify(snaps),
    )
    await done
      .getByText(
        `Changed your mind? Restore snapshot ${safetySnapshotId} on the Backup and restore page to bring this node's identity back.`,
      )
      .waitFor()
    const when = await page.evaluate(
      (v) => new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'medium' }).format(new Date(v)),
      expiresAt,
    )
    await done
      .getByText(
        `Keep the identity file and its passphrase together, and use them soon: the file stops working on ${when}.`,
      )
      .waitFor()
    // The way back leads to the page that lists the snapshot.
    await done.getByRole('button', { name: 'Go to the snapshots' }).click()
    await page.waitForURL(node.url + '/backup')
    await page.getByRole('row').filter({ hasText: 'before an identity transfer' }).first().waitFor()
    await ctx.close()
  }),
)
