// Records whose identifiers hold every kind of character the node takes for them, created, edited
// and deleted through their screens in Chromium against `vornd serve`. An administrator's user
// name and an endpoint's identifier may be any text (the screen trims the user name, the node keeps
// it in lower case); a script is named by any text and identified by the node. Each one is read back through the REST API under
// its own encoded identifier, so a call that reached another route or record shows up here.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  api,
  browser,
  dialogShown,
  missing,
  node,
  signedInHere,
  toast,
  token,
  useNode,
  USER,
  withShots,
} from './harness.mjs'

const skip = useNode({ routes: ['/remendpoints', '/scripts', '/admins'] })
// Upper- and lower-case letters, digits, a space, every printable ASCII mark (among them the
// path, query, fragment and escape characters "/", "?", "#", "%"), letters outside ASCII and a
// character outside the Basic Multilingual Plane.
const ODD = 'Ops/Team 7?q=1&r=2#top%2F%zz+:;@.,~-_\'"<>()[]{}!$*^|\\`é漢字😀'

// row is the list row of the record with that identifier.
const row = (page, id) => page.locator(`tr[data-key=${JSON.stringify(id)}]`)
const one = (collection, id) => api(node.url, token, 'GET', `/${collection}/${encodeURIComponent(id)}`)

// removeThrough deletes the row's record from its screen, accepting the confirmation.
async function removeThrough(page, id, question, done) {
  await row(page, id).getByRole('button', { name: 'Delete' }).click()
  const dialog = page.getByRole('alertdialog')
  await dialog.getByText(question).waitFor()
  await dialog.getByRole('button', { name: 'Delete' }).click()
  await toast(page, done)
  await row(page, id).waitFor({ state: 'detached' })
}

test('an endpoint, a script and an administrator with identifiers of every character class', { skip }, (t) =>
  withShots(browser, 'identifiers', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()

    // Endpoint: created, its dial address and notes changed, then deleted.
    await page.goto(node.url + '/endpoints')
    await page.getByRole('button', { name: 'New endpoint' }).click()
    await page.locator('#ep-id').fill(ODD)
    await page.locator('#ep-dial').fill('127.0.0.1:9')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Endpoint saved.')
    await row(page, ODD).waitFor()
    await row(page, ODD).getByRole('button', { name: 'Edit' }).click()
    await page.locator('#ep-dial').fill('127.0.0.1:10')
    await page.locator('#ep-notes').fill('moved')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Endpoint saved.')
    const ep = await one('remendpoints', ODD)
    assert.equal(ep.status, 200, JSON.stringify(ep.body))
    assert.deepEqual([ep.body._id, ep.body.dialAddr, ep.body.notes], [ODD, '127.0.0.1:10', 'moved'])
    await removeThrough(page, ODD, `Delete the endpoint ${ODD}?`, 'Endpoint deleted.')
    assert.equal((await one('remendpoints', ODD)).status, 404)
    assert.deepEqual((await api(node.url, token, 'GET', '/remendpoints')).body, [])

    // Script: the node gives it its identifier; its name holds the odd text.
    await page.goto(node.url + '/scripts')
    await page.getByRole('button', { name: 'New script' }).click()
    await dialogShown(page)
    await page.locator('#sc-name').fill(ODD)
    await page.getByTestId('script-editor').locator('.cm-content').click()
    await page.keyboard.type('log(1);')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Script saved.')
    const made = (await api(node.url, token, 'GET', '/scripts')).body
    assert.equal(made.length, 1)
    assert.equal(made[0].name, ODD)
    const scriptId = made[0]._id
    await row(page, scriptId).getByRole('button', { name: 'Edit' }).click()
    await page.locator('#sc-name').fill(ODD + ' 2')
    await page.locator('#sc-desc').fill(ODD)
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Script saved.')
    const sc = await one('scripts', scriptId)
    assert.equal(sc.status, 200, JSON.stringify(sc.body))
    assert.deepEqual([sc.body.name, sc.body.description, sc.body.code], [ODD + ' 2', ODD, 'log(1);'])
    await removeThrough(page, scriptId, `Delete the script ${ODD} 2?`, 'Script deleted.')
    assert.equal((await one('scripts', scriptId)).status, 404)

    // Administrator: created with a padded user name (stored trimmed, in lower case), edited, deleted.
    const name = ODD.toLowerCase()
    await page.goto(node.url + '/administrators')
    await page.getByRole('button', { name: 'New administrator' }).click()
    await page.locator('#ad-user').fill('  ' + ODD + '  ')
    await page.locator('#ad-email').fill('odd@example.test')
    await page.locator('#ad-password').fill('another long pass')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Administrator saved.')
    await row(page, name).waitFor()
    await row(page, name).getByRole('button', { name: 'Edit' }).click()
    await page.locator('#ad-email').fill('changed@example.test')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Administrator saved.')
    const ad = await one('admins', name)
    assert.equal(ad.status, 200, JSON.stringify(ad.body))
    assert.deepEqual([ad.body._id, ad.body.email], [name, 'changed@example.test'])
    await removeThrough(page, name, `Delete the administrator ${name}?`, 'Administrator deleted.')
    assert.equal((await one('admins', name)).status, 404)
    assert.deepEqual(
      (await api(node.url, token, 'GET', '/admins')).body.map((a) => a._id),
      [USER],
    )
    await ctx.close()
  }),
)
