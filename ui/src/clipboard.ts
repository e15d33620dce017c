// Writing to the system clipboard through the web view's clipboard interface. A missing
// interface (an insecure page, an old web view) fails like a refused write.
export type ClipboardWriter = (text: string) => Promise<void>;

export const writeSystemClipboard: ClipboardWriter = async (text) => {
  await navigator.clipboard.writeText(text);
};
