// Small pieces shared by the phone views.
import { ChevronLeftIcon, QrCodeIcon, WifiOffIcon } from "../shared/index.js";
import { goBack } from "./router.js";
import { refusedHeading, refusedText } from "./texts.js";
import "./notices.css";

export const Spinner = () => <span class="spinner" aria-hidden="true" />;

// The title shown for a movie: its title, or its file path when it has none.
export const titleOf = (movie) => movie?.title ?? movie?.relativePath ?? "";

export function BackButton(props) {
  return (
    <button type="button" class="back" aria-label={props.label} onClick={() => goBack("/library")}>
      <ChevronLeftIcon role="nav" />
      <span>Library</span>
    </button>
  );
}

// Brings an element that has just appeared (an alert below the fold, the player) into view
// once it is laid out.
export function reveal(el, block = "nearest") {
  requestAnimationFrame(() => el.isConnected && el.scrollIntoView({ block, inline: "nearest" }));
}

// Asking again with the same cookie cannot help: the screen offers no button, only the
// way back in. A new link opened in this tab, the page becoming visible or the network
// coming back still ask the server again.
export function RefusedNotice() {
  return (
    <section class="refused" aria-labelledby="refused-heading">
      <QrCodeIcon role="hero" class="offline-icon" />
      <h2 id="refused-heading">{refusedHeading}</h2>
      <p>{refusedText}</p>
    </section>
  );
}

export function OfflineNotice(props) {
  return (
    <section class="offline" aria-labelledby="offline-heading">
      <WifiOffIcon role="hero" class="offline-icon" />
      <h2 id="offline-heading">Can't reach this computer — is Velmarin running?</h2>
      <p>Open Velmarin on your computer and stay on the same Wi-Fi, then try again.</p>
      <button type="button" class="button primary" disabled={props.busy} onClick={() => props.onRetry()}>
        {props.busy ? (
          <>
            <Spinner />
            Reconnecting…
          </>
        ) : (
          "Try again"
        )}
      </button>
    </section>
  );
}
