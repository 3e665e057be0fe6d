// The VFS editor in Chromium against `vornd serve`: the identifier field shows exactly what will be
// saved, the permission field says how many codes do not fit on its line, each type shows its own
// fields, and a local folder that does not exist is made only once the administrator agrees.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative, sep } from 'node:path'
import { api, browser, missing, node, signedInHere, toast, token, useNode, withShots } from './harness.mjs'

const skip = useNode({ args: ['--vfs', '1'], routes: ['/vfsconfigs', '/remendpoints'] })

test('the identifier shows what is saved and the permissions count what does not fit', { skip }, (t) =>
  withShots(browser, 'vfs-editor', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    const id = page.locator('#vfs-id')
    await id.pressSequentially('Local Disk_1!')
    assert.equal(await id.inputValue(), 'localdisk_1', 'every dropped character is gone from the field as it is typed')
    // A character typed in the middle is kept where it was typed.
    await id.press('Home')
    await id.press('ArrowRight')
    await id.pressSequentially('X ')
    assert.equal(await id.inputValue(), 'lxocaldisk_1')

    const perms = page.getByTestId('vfs-permissions')
    const more = perms.getByTestId('chips-more')
    await page.getByRole('button', { name: 'Full access' }).click()
    await more.waitFor()
    const hidden = Number((await more.textContent()).replace('+', ''))
    const shown = await perms.locator('[data-chip]').count()
    assert.ok(hidden > 0 && shown > 0, `${shown} shown, ${hidden} counted`)
    assert.equal(shown + hidden, 12)
    assert.equal((await more.getAttribute('title')).split(', ').length, hidden, 'the tooltip names the codes left out')
    // Every chip that is shown lies wholly inside the field.
    const box = await perms.boundingBox()
    for (const chip of await perms.locator('[data-chip], [data-testid="chips-more"]').all()) {
      const b = await chip.boundingBox()
      assert.ok(b.x + b.width <= box.x + box.width + 0.5, 'a chip runs past the field')
    }
    await page.getByRole('button', { name: 'Read only' }).click()
    await perms.locator('[data-chip]').nth(1).waitFor()
    assert.equal(await more.count(), 0, 'two codes fit without a count')

    // The identifier saved is the one shown.
    await page.locator('#vfs-name').fill('Local disk')
    await page.locator('#vfs-path').fill(mkdtempSync(join(tmpdir(), 'vorn-web-vfs-')))
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: /^quiet-head/ }).click()
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Configuration saved.')
    assert.equal((await api(node.url, token, 'GET', '/vfsconfigs/lxocaldisk_1')).status, 200)
    await ctx.close()
  }),
)

test('a local folder that does not exist is made only when the administrator agrees', { skip }, (t) =>
  withShots(browser, 'vfs-folder', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    const base = mkdtempSync(join(tmpdir(), 'vorn-web-vfs-'))
    const drawer = page.locator('.editor-drawer')
    const dialog = page.getByRole('alertdialog')
    const path = page.locator('#vfs-path')

    // saveAsks saves, expects the question naming the folder, and answers it with the button (or
    // Escape); a refusal leaves the drawer as typed and the disk and the stored definition untouched.
    async function saveAsks(folder, answer, id, storedTarget) {
      await page.getByRole('button', { name: 'Save' }).click()
      await dialog.waitFor()
      assert.equal(
        (await dialog.getByText(/does not exist/).textContent()).trim(),
        `The folder ${folder} does not exist on the node. Create it?`,
      )
      if (answer === 'Escape') await page.keyboard.press('Escape')
      else await dialog.getByRole('button', { name: answer }).click()
      await dialog.waitFor({ state: 'hidden' })
      if (answer === 'Create folder') return
      assert.ok(await drawer.isVisible(), 'the drawer stays open')
      assert.equal(await path.inputValue(), folder, 'what was typed is kept')
      assert.equal(existsSync(join(base, relative(base, folder).split(sep)[0])), false, 'nothing was made')
      const stored = await api(node.url, token, 'GET', '/vfsconfigs/' + id)
      assert.equal(stored.status, storedTarget ? 200 : 404)
      if (storedTarget) assert.equal(stored.body.target, storedTarget)
    }

    // A new definition: cancelled, then agreed to.
    const first = join(base, 'typo', 'deep', 'folder')
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    await page.locator('#vfs-id').fill('typo')
    await page.locator('#vfs-name').fill('Typo')
    await path.fill(first)
    await page.getByRole('button', { name: 'Read only' }).click()
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: /^quiet-head/ }).click()
    await page.keyboard.press('Escape')
    await saveAsks(first, 'Cancel', 'typo', null)
    await saveAsks(first, 'Create folder', 'typo')
    await toast(page, 'Configuration saved.')
    assert.ok(statSync(first).isDirectory(), 'the folder was made')
    assert.equal((await api(node.url, token, 'GET', '/vfsconfigs/typo')).body.target, first)

    // Editing it onto another missing folder asks again; Escape keeps the stored target.
    await page.locator('tr[data-key="typo"]').getByRole('button', { name: 'Edit' }).click()
    const second = join(base, 'typo2', 'x')
    await path.fill(second)
    await saveAsks(second, 'Escape', 'typo', first)
    await ctx.close()
  }),
)

// The fields come from each back end's entry of the editor's table: a type shows its own
// connection and credential fields and no others, and what is typed there reaches its target.
test('each type shows its own fields, and they make its target', { skip }, (t) =>
  withShots(browser, 'vfs-types', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    const drawer = page.locator('.editor-drawer')
    const rows = [
      {
        type: 'SFTP',
        fields: [
          'vfs-host',
          'vfs-port',
          'vfs-rpath',
          'vfs-hostkey',
          'vfs-user',
          'vfs-password',
          'vfs-key',
          'vfs-keypass',
        ],
        fill: { 'vfs-host': 'h.example', 'vfs-rpath': 'in', 'vfs-user': 'bob' },
        target: 'sftp://bob@h.example:22/in',
      },
      {
        type: 'S3',
        fields: [
          'vfs-bucket',
          'vfs-region',
          'vfs-rpath',
          'vfs-endpoint',
          'vfs-pathstyle',
          'vfs-insecure',
          'vfs-akey',
          'vfs-asecret',
        ],
        fill: { 'vfs-bucket': 'bk' },
        check: ['vfs-insecure'],
        target: 's3://bk?region=us-east-1&insecure=true',
      },
      {
        type: 'Azure',
        fields: ['vfs-bucket', 'vfs-rpath', 'vfs-endpoint', 'vfs-az-key', 'vfs-az-sas', 'vfs-user', 'vfs-password'],
        fill: { 'vfs-bucket': 'cont' },
        target: 'azblob://cont',
      },
      { type: 'GCP', fields: ['vfs-bucket', 'vfs-rpath', 'vfs-json'], fill: { 'vfs-bucket': 'gb' }, target: 'gs://gb' },
      { type: 'Disk', fields: ['vfs-path'], fill: { 'vfs-path': '/srv/x' }, target: '/srv/x' },
    ]
    const every = [...new Set(rows.flatMap((r) => r.fields))]
    for (const r of rows) {
      await page.locator('#vfs-type').click()
      await page.getByRole('option', { name: r.type, exact: true }).click()
      for (const id of every) {
        assert.equal(await drawer.locator('#' + id).count(), r.fields.includes(id) ? 1 : 0, `${r.type}: ${id}`)
      }
      for (const [id, v] of Object.entries(r.fill)) await drawer.locator('#' + id).fill(v)
      for (const id of r.check ?? []) await drawer.locator('#' + id).check()
      assert.equal(await page.getByTestId('assembled-target').textContent(), r.target, r.type)
      const credentials = await drawer.getByRole('heading', { name: 'Credentials' }).count()
      assert.equal(credentials, r.type === 'Disk' ? 0 : 1, `${r.type}: the credentials heading`)
    }
    await ctx.close()
  }),
)
