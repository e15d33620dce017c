// A stand-in for the object the native shell injects into the page (`window.__PELMO__`), run in
// the page before its own scripts. It records every invoke with its arguments and answers from a
// script; tests change the script, emit events and send channel messages through
// `window.__PELMO_STUB__`. Plain JavaScript: it is injected as text.
//
// An answer is {ok: value}, {err: value} (a rejection) or {hold: true} (open until released); a
// list answers call by call, its last entry from then on.
function installShellStub(script) {
  const answers = { ...script };
  const calls = [];
  const held = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  function nextAnswer(command) {
    const entry = answers[command];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  function invoke(command, args = {}) {
    // Channels travel as their JSON form, as over the real bridge.
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (command === "plugin:event|listen") {
      const { event, handler } = args;
      const id = nextId++;
      listeners.set(id, { event, handler: handlers.get(handler) });
      return Promise.resolve(id);
    }
    if (command === "plugin:event|unlisten") {
      listeners.delete(args.eventId);
      return Promise.resolve(null);
    }
    const answer = nextAnswer(command);
    return new Promise((resolve, reject) => {
      if (answer === undefined) reject(`the shell stub has no answer for ${command}`);
      else if (answer.hold) held.set(command, [...(held.get(command) ?? []), { resolve, reject }]);
      else if ("err" in answer) reject(answer.err);
      else resolve(answer.ok);
    });
  }

  const handlers = new Map();
  const transformCallback = (callback) => {
    const id = nextId++;
    handlers.set(id, callback);
    return id;
  };

  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage ?? (() => {});
      this.id = nextId++;
      channels.set(this.id, this);
    }
    toJSON() {
      return `__PELMO_CHANNEL__:${this.id}`;
    }
  }

  const event = {
    async listen(name, handler) {
      const eventId = await invoke("plugin:event|listen", {
        event: name,
        target: { kind: "Any" },
        handler: transformCallback(handler),
      });
      return async () => {
        await invoke("plugin:event|unlisten", { event: name, eventId });
      };
    },
  };

  Object.defineProperty(window, "__PELMO__", {
    value: Object.freeze({ invoke, transformCallback, Channel, event }),
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__PELMO_STUB__", {
    value: {
      calls,
      answer(command, answer) {
        answers[command] = answer;
      },
      release(command, answer) {
        const waiting = held.get(command) ?? [];
        held.delete(command);
        for (const call of waiting) "err" in answer ? call.reject(answer.err) : call.resolve(answer.ok);
        return waiting.length;
      },
      emit(name, payload) {
        let delivered = 0;
        for (const [id, listener] of listeners) {
          if (listener.event !== name) continue;
          listener.handler({ event: name, id, payload });
          delivered++;
        }
        return delivered;
      },
      send(channelId, message) {
        const channel = channels.get(channelId);
        if (!channel) return false;
        channel.onmessage(message);
        return true;
      },
      listening: (name) => [...listeners.values()].filter((listener) => listener.event === name).length,
    },
  });
}
