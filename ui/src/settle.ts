// The settle second shared by the frame's controls and the tour's offer,
// and the moment a change reaches the screen.

// How long a control that changed under the player takes no press: a person
// needs about a second to see a button change and hold back a click
// already aimed at what stood there.
export const SETTLE_MS = 1000;

// Runs `then` once the frame that shows the page as it is now has been
// painted. A frame callback runs before that frame is painted, a task it
// queues after; a window not on the screen paints no frame, so the time a
// change is shown counts from when the player can see it.
export function afterPaint(then: () => void): void {
  requestAnimationFrame(() => setTimeout(then, 0));
}
