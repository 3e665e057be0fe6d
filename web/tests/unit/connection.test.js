// The connection to the node: a call without an answer marks it lost and starts asking again in
// the background; the first answer marks it back and hands over the screen that failed to load.
import { afterEach, describe, expect, test, vi } from 'vitest'
import { connection, failedRoute, markAnswered, markLost, setOnBack, setProbe } from '../../src/lib/connection.js'

afterEach(() => {
  markAnswered()
  vi.useRealTimers()
})

describe('connection', () => {
  test('lost until the probe answers, then back with the route that failed', async () => {
    vi.useFakeTimers()
    let up = false
    const probe = vi.fn(async () => {
      if (!up) throw new TypeError('Failed to fetch')
    })
    const back = vi.fn()
    setProbe(probe)
    setOnBack(back)
    failedRoute('/scripts')
    markLost()
    expect(connection.lost).toBe(true)
    await vi.advanceTimersByTimeAsync(2000)
    await vi.advanceTimersByTimeAsync(2000)
    expect(probe).toHaveBeenCalledTimes(2)
    expect(connection.lost).toBe(true)
    expect(back).not.toHaveBeenCalled()
    up = true
    await vi.advanceTimersByTimeAsync(2000)
    expect(connection.lost).toBe(false)
    expect(back).toHaveBeenCalledWith('/scripts')
    await vi.advanceTimersByTimeAsync(10000)
    expect(probe).toHaveBeenCalledTimes(3)
  })

  test('an answer to any call ends it at once; with no failed route nothing is reloaded', () => {
    const back = vi.fn()
    setOnBack(back)
    markLost()
    markAnswered()
    expect(connection.lost).toBe(false)
    expect(back).toHaveBeenCalledWith(null)
    markAnswered()
    expect(back).toHaveBeenCalledTimes(1)
  })
})
