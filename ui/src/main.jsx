import { render } from 'preact';
import './styles/theme.css';
import './styles/shell.css';
import './styles/screens.css';
import './styles/dialogs.css';
import { App } from './App.jsx';
import { startAmbientClock } from './ambient.js';
import { installGuards } from './guards.js';

installGuards();
render(<App />, document.getElementById('root'));
startAmbientClock();
