// Lists and the smaller things around them, in Chromium against `vornd serve`: a list is loaded
// whole, page by page as the node answers it, then shown a page at a time and sorted by its
// columns; restoring a snapshot of the state the node is in says what stays unchanged; the
// dashboard shows the identity key once; a success notice leaves the screen's main button free;
// every caption that names a control points at one.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { api, browser, node, signedInHere, toast, token, useNode, withShots } from './harness.mjs'

const skip = useNode()

const range = (page) => page.getByTestId('pager-range').textContent()
const firstNames = (page, n) =>
  page.evaluate(
    (n) => [...document.querySelectorAll('.dv-table tbody tr')].slice(0, n).map((r) => r.cells[0].textContent.trim()),
    n,
  )

test(
  'a list of 1,005 scripts is loaded page by page, shown a page at a time, sorted and searched whole',
  { skip },
  () =>
    withShots(browser, 'lists-paged', async () => {
      for (let i = 0; i < 1005; i += 67) {
        const batch = []
        for (let j = i; j < Math.min(i + 67, 1005); j++)
          batch.push(
            api(node.url, token, 'POST', '/scripts', { name: `s-${String(j).padStart(4, '0')}`, code: 'log(1);' }),
          )
        for (const r of await Promise.all(batch)) assert.equal(r.status, 201, JSON.stringify(r.body))
      }
      const { ctx, page } = await signedInHere()
      const asked = []
      page.on('request', (r) => {
        const u = new URL(r.url())
        if (u.pathname === '/api/v1/scripts') asked.push(u.search)
      })
      await page.goto(node.url + '/scripts')
      await page.getByTestId('pager').waitFor()
      assert.equal(await range(page), '1 to 50 of 1005')
      // The screen followed the node's continuation past its first page of 1,000.
      assert.equal(asked.length, 2, asked.join(' '))
      assert.equal(asked[0], '?limit=1000')
      assert.match(asked[1], /^\?limit=1000&continuation=./)

      await page.getByRole('button', { name: 'Next', exact: true }).click()
      assert.equal(await range(page), '51 to 100 of 1005')
      await page.getByLabel('Rows per page').selectOption('1000')
      assert.equal(await range(page), '1 to 1000 of 1005')
      await page.getByRole('button', { name: 'Next', exact: true }).click()
      assert.equal(await range(page), '1001 to 1005 of 1005')
      assert.equal(await page.getByRole('button', { name: 'Next', exact: true }).isDisabled(), true)

      // Sorting by a column takes the whole list and starts again at its first page.
      const nameHeader = page.getByRole('columnheader', { name: 'Name' })
      await nameHeader.getByRole('button').click()
      assert.equal(await nameHeader.getAttribute('aria-sort'), 'ascending')
      assert.equal(await range(page), '1 to 1000 of 1005')
      assert.deepEqual(await firstNames(page, 2), ['s-0000', 's-0001'])
      await nameHeader.getByRole('button').click()
      assert.equal(await nameHeader.getAttribute('aria-sort'), 'descending')
      assert.deepEqual(await firstNames(page, 2), ['s-1004', 's-1003'])

      // The search covers the whole list, and a short result needs no pages.
      await page.getByLabel('Search scripts').fill('s-100')
      await page.getByRole('cell', { name: 's-1004', exact: true }).waitFor()
      assert.equal(await page.locator('.dv-table tbody tr').count(), 5)
      await page.getByTestId('pager').waitFor({ state: 'detached' })
      await ctx.close()
    }),
)

test('restoring a snapshot of the state the node is in says the records are unchanged', { skip }, () =>
  withShots(browser, 'lists-unchanged', async () => {
    assert.equal(
      (await api(node.url, token, 'POST', '/remendpoints', { _id: 'head-1', dialAddr: '127.0.0.1:9' })).status,
      201,
    )
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/backup')
    await page.getByPlaceholder('What is this snapshot for?').fill('same state')
    await page.getByRole('button', { name: 'Take a snapshot' }).click()
    await toast(page, 'Snapshot written')
    const row = page.getByRole('row').filter({ hasText: 'same state' })
    await row.getByRole('button', { name: 'Restore' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Restore' }).click()
    await toast(page, 'Snapshot restored')
    const report = page.getByTestId('snapshot-report')
    const headers = await report.locator('thead th').allTextContents()
    assert.deepEqual(headers, ['Component', 'Added', 'Replaced', 'Removed', 'Skipped', 'Unchanged'])
    for (const [component, unchanged] of [
      ['remoteEndpoints', '1'],
      ['scripts', '1005'],
      ['admins', '1'],
      ['settings', '1'],
    ]) {
      const cells = await report.locator(`tr[data-component="${component}"] td`).allTextContents()
      assert.deepEqual(cells.slice(1), ['0', '0', '0', '0', unchanged], component)
    }
    assert.match(await report.locator('tr[data-names="remoteEndpoints"]').textContent(), /Unchanged: head-1/)
    await ctx.close()
  }),
)

test('the dashboard shows the identity key once, and a success notice leaves the main button free', { skip }, () =>
  withShots(browser, 'lists-small', async () => {
    const { ctx, page } = await signedInHere()
    const handoff = page.getByTestId('handoff')
    await handoff.waitFor()
    const key = (await handoff.locator('code').textContent()).trim()
    assert.ok(key.length > 20, key)
    assert.equal(await page.locator('code.key-block').count(), 1, 'the key is shown once while the enrolment card is')
    await page.getByTestId('identity-above').waitFor()
    await page.getByRole('button', { name: 'I have done this' }).click()
    await handoff.waitFor({ state: 'detached' })
    await page.getByTestId('identity').waitFor()
    assert.equal(await page.locator('code.key-block').count(), 1)

    await page.goto(node.url + '/endpoints')
    const main = page.getByRole('button', { name: 'New endpoint' })
    await main.click()
    await page.locator('#ep-id').fill('head-2')
    await page.locator('#ep-dial').fill('127.0.0.1:10')
    await page.getByRole('button', { name: 'Save', exact: true }).click()
    await toast(page, 'Endpoint saved.')
    const a = await main.boundingBox()
    const b = await page.locator('.p-toast-message').first().boundingBox()
    const overlaps = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
    assert.equal(overlaps, false, `notice ${JSON.stringify(b)} covers the button ${JSON.stringify(a)}`)
    // And the button can be pressed while the notice shows.
    await main.click({ trial: true, timeout: 2000 })
    await ctx.close()
  }),
)

test('every caption that names a control in the editors points at a control', { skip }, () =>
  withShots(browser, 'lists-labels', async () => {
    const { ctx, page } = await signedInHere()
    // Captions whose "for" names no element that a caption can label (an input, a select, a
    // text area, a button...).
    const strays = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('label[for]')]
          .filter(
            (l) =>
              !document.getElementById(l.htmlFor)?.matches('input, select, textarea, button, meter, output, progress'),
          )
          .map((l) => `${l.htmlFor} (${l.textContent.trim()})`),
      )
    for (const [path, opener] of [
      ['/vfs', 'New configuration'],
      ['/event-handlers', 'New handler'],
      ['/administrators', 'New administrator'],
      ['/configuration', ''],
    ]) {
      await page.goto(node.url + path)
      if (opener) {
        await page.getByRole('button', { name: opener }).first().click()
        await page.locator('form label').first().waitFor()
      } else await page.getByRole('button', { name: 'Save changes' }).waitFor()
      assert.deepEqual(await strays(), [], path)
    }
    await ctx.close()
  }),
)
