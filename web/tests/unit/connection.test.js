// The connection to the node: a call without an answer marks it lost and starts asking again in
// the background; the first answer marks it back and hands over the screen that failed to load.
import { afterEach, describe, expect, test, vi } from 'vitest'
import {
  connection,
  failedRoute,
  markAnswered,
  markLost,
  setOnBack,
  setProbe,
  whenBack,
} from '../../src/lib/connection.js'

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

  test('the screens shown load their data again each time the node is back, until they are left', () => {
    setOnBack(() => {})
    const reload = vi.fn()
    const failing = vi.fn(() => {
      throw new Error('no')
    })
    const stopFailing = whenBack(failing)
    const stop = whenBack(reload)
    markAnswered()
    expect(reload).not.toHaveBeenCalled()
    markLost()
    markAnswered()
    markAnswered()
    expect(reload).toHaveBeenCalledTimes(1)
    // A screen that could not be loaded is opened anew instead.
    failedRoute('/scripts')
    markAnswered()
    expect(reload).toHaveBeenCalledTimes(1)
    stop()
    stopFailing()
    markLost()
    markAnswered()
    expect(reload).toHaveBeenCalledTimes(1)
    expect(failing).toHaveBeenCalledTimes(1)
  })
})
