// How the page reaches the back end: the launcher window's bridge, or the
// development back end when there is no bridge or `mock` is given.
import { MockBackend } from "./mock/backend";
import type { PageParams } from "./params";

export interface Transport {
  call(name: string, args?: Record<string, unknown>): Promise<unknown>;
  on(event: string, handler: (payload: any) => void): void;
}

interface Bridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): void;
}

declare global {
  interface Window {
    __vlt?: Bridge;
  }
}

export function shellTransport(bridge: Bridge): Transport {
  return {
    call: (name, args = {}) => bridge.invoke(name, args),
    on: (event, handler) => bridge.listen(event, handler),
  };
}

export function chooseTransport(win: Window, params: PageParams): Transport {
  if (win.__vlt && params.mock === null) return shellTransport(win.__vlt);
  return new MockBackend(params.mock ?? "library", params.raw);
}
