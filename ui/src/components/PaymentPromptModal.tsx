export interface PaymentPromptModalProps {
  message: string;
  onClose: () => void;
}

// Payment is not open yet: a buy button only leads here. Shown while there is a message.
export function PaymentPromptModal({ message, onClose }: PaymentPromptModalProps) {
  if (message === "") return null;
  return (
    <div className="modal-mask payment-prompt active">
      <div
        className="modal-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="payment-prompt-title"
        aria-describedby="payment-prompt-text"
      >
        <div>
          <h3 id="payment-prompt-title">支付能力正在开通</h3>
          <p id="payment-prompt-text">{message}</p>
        </div>
        <button type="button" className="btn primary" onClick={onClose}>
          知道了
        </button>
      </div>
    </div>
  );
}
