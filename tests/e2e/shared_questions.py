"""Questions that the add and edit commands both ask, in the same words: the
base port, the core registration, the exchange and the exchange's values.
Each command words its other questions (and the EG REST address) itself."""

Q_PORT = "Enter the instance's basic port:"
Q_LETTER = "Enter the Symbol Letter (alphabetical ID, e.g. A, B, C etc.):"
Q_EXCHANGE = "Enter the Exchange ID (Okx, Bitmex etc.):"
Q_ACCOUNT = "Enter the Symbol Account:"
Q_PUBLIC = "Enter the EG WS API Public Address:"
Q_PRIVATE = "Enter the EG WS API Private Address:"
Q_KEY = "Enter the Exchange API Key:"
Q_PASSPHRASE = "Enter the Exchange API Passphrase:"
Q_SECRET = "Enter the Exchange API Secret:"
Q_RPC = "Enter the Blockchain RPC Endpoint:"
Q_WALLET = "Enter the Blockchain Wallet Address:"
Q_WALLET_KEY = "Enter the Blockchain Wallet Private Key:"
