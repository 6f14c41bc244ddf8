// The server publishes a command's new cast state on the event stream before it answers
// the command, and the poller may publish a newer one in between (a pause makes it read
// the renderer at once). An answer whose state the stream has already delivered since
// the command was sent is older than what the page holds, and is dropped.
const kept = 16;

const sameState = (event, answer) =>
  Object.keys(answer).every((key) => JSON.stringify(event[key]) === JSON.stringify(answer[key]));

export function castAnswerGuard() {
  let number = 0;
  const recent = [];
  return {
    // Before sending a command.
    mark: () => number,
    // Each `cast` message of the event stream.
    event(state) {
      number += 1;
      recent.push({ number, state });
      if (recent.length > kept) recent.shift();
    },
    // Whether the answer to a command sent at `mark` is still the newest state.
    fresh: (answer, mark) =>
      !(answer && typeof answer === "object" && recent.some((e) => e.number > mark && sameState(e.state, answer))),
  };
}
