import { createContext } from "solid-js";
import { render } from "solid-js/web";
import "../shared/index.js";
import "./desktop.css";
import { hasBridge, loadShell } from "./shell.js";

// What the views reach the backend through: the shell when present, else sample mode.
export const ShellContext = createContext({ hasBridge, loadShell });

function App() {
  return (
    <ShellContext.Provider value={{ hasBridge, loadShell }}>
      <div class="app">
        <header class="topbar">
          <span class="topbar-mark">
            <img src="/favicon.svg" alt="" />
            Velmarin
          </span>
        </header>
        <main class="main" />
      </div>
    </ShellContext.Provider>
  );
}

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
render(() => <App />, root);
