import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

const page = (name) => fileURLToPath(new URL(name, import.meta.url));

export default defineConfig({
  plugins: [solid()],
  // The shell's development address points here.
  server: { port: 5810, strictPort: true },
  build: {
    // The embedded table is generated from whatever lands in the output folder:
    // keep it to the pages, the icon and the hashed assets.
    sourcemap: false,
    copyPublicDir: true,
    reportCompressedSize: false,
    // hls.js alone is about half a megabyte; it is loaded on demand.
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      input: { desktop: page("index.html"), mobile: page("mobile.html") },
    },
  },
});
