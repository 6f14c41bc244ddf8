import { createContext, useContext } from "solid-js";

// The one DesktopStore of the page, given to every view.
export const DesktopContext = createContext();
export const useDesktop = () => useContext(DesktopContext);
