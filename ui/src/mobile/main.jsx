import { createContext } from "solid-js";
import { render } from "solid-js/web";
import "../shared/index.js";
import "./mobile.css";
import { loadHls, nativeHls } from "./hls.js";

// The player's HLS support, for the title view.
export const PlayerContext = createContext({ loadHls, nativeHls });

function PhoneApp() {
  return (
    <PlayerContext.Provider value={{ loadHls, nativeHls }}>
      <div class="phone">
        <header class="phone-header">
          <img class="phone-mark" src="/favicon.svg" alt="velmarin" />
        </header>
        <main />
      </div>
    </PlayerContext.Provider>
  );
}

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
render(() => <PhoneApp />, root);
