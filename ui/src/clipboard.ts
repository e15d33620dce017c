// Writing to the system clipboard through the web view's clipboard interface.
//
// The write starts at once, while the click that asked for it is still being handled, and may
// take a text that is not known yet (the API key comes from a service request): the web view
// allows a write only in answer to a user's action, and that allowance lapses about a second
// after the click. A missing interface, or a text that fails to arrive, fails like a refused
// write and puts nothing on the clipboard.
export type ClipboardWriter = (text: string | Promise<string>) => Promise<void>;

export const writeSystemClipboard: ClipboardWriter = async (text) => {
  if (typeof ClipboardItem === "function" && typeof navigator.clipboard?.write === "function") {
    const blob = Promise.resolve(text).then((value) => new Blob([value], { type: "text/plain" }));
    await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
    return;
  }
  await navigator.clipboard.writeText(await text);
};
