// The updates screen's rules: when to poll, and what an apply that ended came to.
export const PHASE_LABELS = {
  idle: 'Idle',
  staged: 'Staged',
  applying: 'Applying',
  healthCheck: 'Health check',
  done: 'Done',
  failed: 'Failed',
  rolledBack: 'Rolled back',
}
const RUNNING = ['staged', 'applying', 'healthCheck']

// needsPolling: while an update is being applied, one is pending, or the phase is under way.
export function needsPolling(status, applying) {
  return !!applying || !!status?.pending || RUNNING.includes(status?.phase)
}

// applyEnded tells whether an apply that was under way before a reload has ended with it, and how:
// null while it runs on, else { kind: 'rolledBack' | 'failed' | 'done', error, version }.
export function applyEnded(before, after, applying) {
  const wasRunning = !!applying || before?.phase === 'applying' || before?.phase === 'healthCheck'
  if (!wasRunning || RUNNING.includes(after?.phase)) return null
  if (after?.phase === 'rolledBack') return { kind: 'rolledBack' }
  if (after?.phase === 'failed') return { kind: 'failed', error: after?.error || '' }
  return { kind: 'done', version: after?.version || '' }
}
