export interface UpdatePillProps {
  updating: boolean;
  updatePercent: number | null;
  onUpdate: () => void;
}

export function updateButtonLabel(updating: boolean, updatePercent: number | null): string {
  if (!updating) return "立即更新";
  return updatePercent === null ? "更新中" : `更新中 ${updatePercent}%`;
}

// The sidebar's notice of a newer version; its button starts the download and stays disabled
// while it runs.
export function UpdatePill({ updating, updatePercent, onUpdate }: UpdatePillProps) {
  return (
    <div className="assistant-update-pill">
      <span className="assistant-update-label">发现新版本</span>
      <button type="button" disabled={updating} onClick={onUpdate}>
        {updateButtonLabel(updating, updatePercent)}
      </button>
    </div>
  );
}
