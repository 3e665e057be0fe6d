// Event names offered for handlers, in the order the list is sorted by.
export const EVENTS = [
  'BeforeDownload',
  'AfterDownload',
  'BeforeUpload',
  'AfterUpload',
  'BeforeDelete',
  'AfterDelete',
  'BeforeDeleteDir',
  'AfterDeleteDir',
  'BeforeRename',
  'AfterRename',
  'BeforeMakeDir',
  'AfterMakeDir',
  'BeforeListDir',
  'AfterListDir',
  'BeforeSendDirListToClient',
]

// sortHandlers: by the event's place in EVENTS (unknown events after all known ones), then by priority.
export function sortHandlers(list) {
  const rank = (e) => {
    const i = EVENTS.indexOf(e)
    return i < 0 ? EVENTS.length : i
  }
  return [...list].sort(
    (a, b) => rank(a.event) - rank(b.event) || (Number(a.priority) || 0) - (Number(b.priority) || 0),
  )
}
