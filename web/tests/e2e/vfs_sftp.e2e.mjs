// An SFTP definition made in the editor against a real SFTP server (tests/servers' sshd): the node
// refuses a server whose host key is not pinned and names the key it presents; the editor shows it
// and pins it only once the administrator trusts it, and a definition edited and saved again keeps
// its pin and its password.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { api, browser, node, signedInHere, toast, token, useNode, withShots } from './harness.mjs'

const skip = useNode({ args: ['--vfs', '1', '--sshd', '1'] })

test('an unpinned SFTP server is pinned only once its key is trusted', { skip }, () =>
  withShots(browser, 'vfs-sftp-pin', async () => {
    const sshd = node.info
    const { ctx, page } = await signedInHere()
    const dialog = page.getByRole('alertdialog')
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    await page.locator('#vfs-id').fill('sftp1')
    await page.locator('#vfs-name').fill('SFTP store')
    await page.locator('#vfs-type').click()
    await page.getByRole('option', { name: 'SFTP', exact: true }).click()
    await page.locator('#vfs-host').fill('127.0.0.1')
    await page.locator('#vfs-port').fill(String(sshd.sshdPort))
    await page.locator('#vfs-rpath').fill(sshd.sshdRoot)
    await page.locator('#vfs-user').fill(sshd.sshdUser)
    await page.locator('#vfs-password').fill(sshd.sshdPassword)
    await page.getByRole('button', { name: 'Read only' }).click()
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: /^quiet-head/ }).click()
    await page.keyboard.press('Escape')

    // The key the server presents is shown; not trusted, nothing is pinned.
    await page.getByRole('button', { name: 'Save' }).click()
    await dialog.waitFor()
    assert.ok((await dialog.textContent()).includes(sshd.sshdHostKey), 'the question names the presented key')
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await toast(page, 'Configuration saved.')
    let stored = await api(node.url, token, 'GET', '/vfsconfigs/sftp1')
    assert.equal(stored.body.target.includes('hostKeyFingerprint'), false, 'nothing was pinned')

    // Saved again and trusted: the key is pinned and the storage answers.
    await page.locator('tr[data-key="sftp1"]').getByRole('button', { name: 'Edit' }).click()
    assert.equal(await page.locator('#vfs-hostkey').inputValue(), '')
    await page.getByRole('button', { name: 'Save' }).click()
    await dialog.waitFor()
    await dialog.getByRole('button', { name: 'Trust and pin' }).click()
    await toast(page, 'Configuration saved.')
    stored = await api(node.url, token, 'GET', '/vfsconfigs/sftp1')
    assert.ok(
      stored.body.target.endsWith('?hostKeyFingerprint=' + encodeURIComponent(sshd.sshdHostKey)),
      stored.body.target,
    )
    assert.ok(!JSON.stringify(stored.body).includes(sshd.sshdPassword), 'the answer withholds the password')
    let probe = await api(node.url, token, 'POST', '/vfsconfigs/sftp1/test')
    assert.equal(probe.body.ok, true, JSON.stringify(probe.body))

    // Edited once more (the name only): the pin and the withheld password stay, and nothing is asked.
    await page.locator('tr[data-key="sftp1"]').getByRole('button', { name: 'Edit' }).click()
    assert.equal(await page.locator('#vfs-hostkey').inputValue(), sshd.sshdHostKey)
    await page.locator('#vfs-name').fill('SFTP store, renamed')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Configuration saved.')
    const after = await api(node.url, token, 'GET', '/vfsconfigs/sftp1')
    assert.equal(after.body.target, stored.body.target)
    assert.equal(after.body.targetPayload, stored.body.targetPayload)
    probe = await api(node.url, token, 'POST', '/vfsconfigs/sftp1/test')
    assert.equal(probe.body.ok, true, JSON.stringify(probe.body))
    await ctx.close()
  }),
)
