// The operations-log screen in Chromium against `vornd serve`: a chosen operation stays shown in its
// field whatever was typed into the field's filter box, and narrows the records.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browser, missing, node, signedInHere, useNode, withShots } from './harness.mjs'

const skip = useNode({ args: ['--oplog', '20', '--vfs', '1'], routes: ['/oplog'] })

test(
  'the operation field shows its choice, "Any operation" included, and the choice narrows the records',
  { skip },
  (t) =>
    withShots(browser, 'oplog-op', async () => {
      if (missing) return t.skip(missing)
      const { ctx, page } = await signedInHere()
      await page.goto(node.url + '/operation-log')
      await page.getByTestId('pager').getByText('1-20 of 20').waitFor()
      const filter = page.getByTestId('oplog-op')
      const label = page.locator('#ol-op')
      assert.equal(await label.textContent(), 'Any operation')
      // Chosen through the filter box.
      await filter.click()
      await page.keyboard.type('ren')
      await page.getByRole('option', { name: 'Rename', exact: true }).click()
      await filter.getByText('Rename', { exact: true }).waitFor()
      await page.getByRole('button', { name: 'Apply' }).click()
      await page.getByTestId('pager').getByText('1-10 of 10').waitFor()
      assert.equal(await page.getByRole('cell', { name: 'Open', exact: true }).count(), 0)
      // A filter text typed and left without a choice does not blank the choice made before.
      await filter.click()
      await page.keyboard.type('nothing like it')
      await page.keyboard.press('Escape')
      await page.getByRole('listbox').waitFor({ state: 'detached' })
      assert.equal(await label.textContent(), 'Rename')
      // "Clear" shows "Any operation" again and drops the filter.
      await page.getByRole('button', { name: 'Clear' }).click()
      await page.getByTestId('pager').getByText('1-20 of 20').waitFor()
      assert.equal(await label.textContent(), 'Any operation')
      await ctx.close()
    }),
)
