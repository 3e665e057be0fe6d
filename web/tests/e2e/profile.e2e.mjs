// The profile screen in Chromium against `vornd serve`: a wrong current password is shown in the
// password form and the session stays; the six code boxes keep a code box's width.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browser, node, signedInHere, useNode, withShots } from './harness.mjs'

const skip = useNode()

test('a wrong current password is shown in the form and the session stays', { skip }, () =>
  withShots(browser, 'profile-password', async () => {
    const { ctx, page } = await signedInHere()
    const held = await page.evaluate(() => sessionStorage.getItem('vorn.token'))
    await page.goto(node.url + '/profile')
    await page.getByRole('tab', { name: 'Security' }).click()
    await page.locator('#pf-cur').fill('not my password')
    await page.locator('#pf-new').fill('a new password')
    await page.locator('#pf-confirm').fill('a new password')
    await page.getByRole('button', { name: 'Change password' }).click()
    await page.locator('.form-error', { hasText: 'Current password is incorrect' }).waitFor()
    assert.equal(new URL(page.url()).pathname, '/profile')
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vorn.token')), held)
    assert.deepEqual(
      await Promise.all(['#pf-cur', '#pf-new', '#pf-confirm'].map((s) => page.locator(s).inputValue())),
      ['not my password', 'a new password', 'a new password'],
    )
    await ctx.close()
  }),
)

test('the code boxes of the second factor keep their own width', { skip }, () =>
  withShots(browser, 'profile-code', async () => {
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/profile')
    await page.getByRole('tab', { name: 'Two factor' }).click()
    await page.getByRole('button', { name: 'Enable two factor' }).click()
    const boxes = page.getByTestId('enable-code').locator('input')
    await boxes.nth(5).waitFor()
    const widths = await boxes.evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width))
    const row = await page.getByTestId('enable-code').evaluate((e) => e.getBoundingClientRect().width)
    const card = await page
      .locator('.card')
      .first()
      .evaluate((e) => e.getBoundingClientRect().width)
    assert.equal(widths.length, 6)
    for (const w of widths) assert.ok(w > 0 && w <= 64, 'a code box is ' + w + ' px wide')
    assert.ok(row < card / 2, `the code row is ${row} px of a ${card} px card`)
    await ctx.close()
  }),
)
