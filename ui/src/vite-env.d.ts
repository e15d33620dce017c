/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_PELMO_API_BASE_URL?: string;
  readonly VITE_PELMO_RELAY_BASE_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
