// Confirmation dialogs as promises: resolves true when the user confirms. The cancelling button
// has the focus when the dialog opens.
import { useConfirm } from 'primevue/useconfirm'
import { useI18n } from 'vue-i18n'

export function useAsk() {
  const confirm = useConfirm()
  const { t } = useI18n()
  return ({ header, message, accept, reject, danger = true }) =>
    new Promise((resolve) => {
      confirm.require({
        header,
        message,
        rejectProps: { label: reject || t('common.cancel'), severity: 'secondary', outlined: true },
        acceptProps: { label: accept || t('common.delete'), severity: danger ? 'danger' : undefined },
        // The safe answer has the focus: Enter on a dialog that opened unasked (leaving a page with
        // changes, say) must not take the risky one.
        defaultFocus: 'reject',
        accept: () => resolve(true),
        reject: () => resolve(false),
        onHide: () => resolve(false),
      })
    })
}
